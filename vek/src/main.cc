#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"vek"};
  app.require_subcommand(1);
  auto* live = app.add_subcommand("live", "Work with live agents");
  live->require_subcommand(1);
  live->add_subcommand("list", "List online live agents");
  CLI11_PARSE(app, argc, argv);
  return 0;
}

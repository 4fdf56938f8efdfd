// A run of the tool and the checks on it (live/tool.h).
#include "live/tool.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "live/check.h"
#include "suite/case_context.h"
#include "suite/home_reading.h"
#include "suite/settings.h"
#include "suite/show_bytes.h"
#include "suite/tool.h"
#include "system/process.h"

namespace live {

// Like the other setters, returns the command itself so that calls chain; nothing is started
// before run().
ToolCommand& ToolCommand::add_arg(std::string arg) {
  args_.push_back(std::move(arg));
  return *this;
}

ToolCommand& ToolCommand::set_working_dir(std::filesystem::path dir) {
  working_dir_ = std::move(dir);
  return *this;
}

ToolCommand& ToolCommand::set_env(std::string name, std::string value) {
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

ToolCommand& ToolCommand::set_empty_program_hint(std::string hint) {
  empty_program_hint_ = std::move(hint);
  return *this;
}

std::string_view ToolOutput::stdout_bytes() const { return result_->out.view(); }
std::string_view ToolOutput::stderr_bytes() const { return result_->err.view(); }
// A run whose status holds no code reads as -1, so comparing it with an ordinary expected code
// fails.
int32_t ToolOutput::exit_code() const { return result_->status.code.value_or(-1); }

namespace {

/// Both streams, bounded, for a run that did not end as runs should.
std::string quoted_streams(const ProcessResult& result) {
  const auto quote = [](std::string_view bytes) {
    return fmt::format("({} bytes): {}", bytes.size(), excerpt_bytes(bytes));
  };
  return fmt::format("\n  stdout {}\n  stderr {}", quote(result.out.view()), quote(result.err.view()));
}

/// What became of the processes the tool left behind, for a message that
/// claims only what was done: "" when none was left, or all were killed.
std::string unkilled(const ProcessResult& result) {
  if (result.survivors.empty()) return "";
  // Here the one entry in survivors is a process group, so the message must not count it as a
  // process.
  if (result.group_only) {
    // The group's number: what is in it cannot be told apart here.
    return fmt::format(
        "; its process group ({}) still answered when the time to end it ran out: a process in it "
        "lives on, or one that ended waits to be reaped (this host cannot tell which)",
        result.survivors.front());
  }
  std::string pids;
  for (ProcessId pid : result.survivors) pids += fmt::format("{}{}", pids.empty() ? "" : " ", pid);
  // Both messages begin with "; " so that they can follow a finished clause; run() cuts off the
  // semicolon where it needs the rest after "but".
  return fmt::format("; {} process(es) it started could not be killed (pid {})", result.survivors.size(), pids);
}

/// "<subject> <killed>" for what the tool started ("everything it
/// started"), or, where the system could look only in the tool's process
/// group, what was killed then and what was not looked for.
std::string killed_all(const ProcessResult& result, std::string_view subject, std::string_view killed) {
  if (!result.group_only) return fmt::format("{} {}", subject, killed);
  // Cutting at " it started" turns "the tool and everything it started" into "the tool and
  // everything in its process group were killed". A subject without those words is kept whole.
  return fmt::format("{} in its process group {} (this host cannot find what left the group)",
                     subject.substr(0, subject.find(" it started")), killed);
}

// Expects at least one flag to be set: with neither, it would still name standard output.
const char* stream_names(bool out, bool err) {
  return !err ? "standard output" : !out ? "standard error" : "standard output and standard error";
}

}  // namespace

// Runs the command to its end and returns its output only if the run ended as it should; every
// other outcome becomes a RunError. A nonzero exit code is no error here, since judging it is left
// to the checks below. The tests go from the most specific cause to the least, because one run can
// have several of these flags set and only the first that applies is reported.
ToolOutput ToolCommand::run() const {
  const SuiteSettings& settings = case_settings();
  ProcessSpec spec{program_, args_, {}, working_dir_, settings.timeout, kOutputGrace, settings.max_output};
  spec.env.assign(env_.begin(), env_.end());
  std::optional<HomeReading> home = HomeReading::before_run();
  // Started after the home reading, so that its cost does not count as the tool's time.
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<const ProcessResult> result;
  try {
    result = std::make_shared<const ProcessResult>(run_process(spec));
  } catch (const RunError& error) {
    // An attempt that gave no result is recorded too, with null in its place, before the error
    // leaves.
    record_run(*this, nullptr, std::chrono::steady_clock::now() - start);
    // The hint explains a program that was never set, so it is added only when the program is
    // empty; any other error is rethrown untouched.
    if (program_.empty() && !empty_program_hint_.empty()) {
      throw RunError(fmt::format("{}; {}", error.what(), empty_program_hint_));
    }
    throw;
  }
  // Recorded before the tests below, so a run that they reject is still on record with its result.
  record_run(*this, result, std::chrono::steady_clock::now() - start);
  // How the messages for a stopped tool end. It claims that everything was killed only when there
  // are no survivors; otherwise it names the tool alone and adds what is left.
  const std::string everything = result->survivors.empty()
                                     ? killed_all(*result, "the tool and everything it started", "were killed")
                                     : "the tool was killed" + unkilled(*result);
  // Must come before the general test for the cap, which would otherwise say that the tool itself
  // wrote too much and was killed. The cap is dereferenced here without a check, since a stream
  // can only be over a cap that was set.
  if ((result->out_over_cap || result->err_over_cap) && !result->killed) {
    // The tool had exited on its own; what it left behind wrote on.
    throw RunError(
        fmt::format("the tool exited ({}), but what it started wrote more than {} to {}, the cap on captured "
                    "output (--max-output); {}{}",
                    describe_exit(result->status), describe_size(*settings.max_output),
                    stream_names(result->out_over_cap, result->err_over_cap),
                    result->survivors.empty() ? killed_all(*result, "everything it started", "was killed")
                                              : "what it started was killed" + unkilled(*result),
                    quoted_streams(*result)));
  }
  if (result->out_over_cap || result->err_over_cap) {
    throw RunError(fmt::format("the tool wrote more than {} to {}, the cap on captured output (--max-output); {}{}",
                               describe_size(*settings.max_output),
                               stream_names(result->out_over_cap, result->err_over_cap), everything,
                               quoted_streams(*result)));
  }
  // Tested after the cap, so a run with both flags is reported as having written too much.
  if (result->timed_out) {
    throw RunError(fmt::format("timed out after {} s; {}{}", settings.timeout ? settings.timeout->count() : 0,
                               everything, quoted_streams(*result)));
  }
  // The tool is gone, but a stream had not reached its end when the grace period was over, so the
  // captured output may be incomplete. The period is converted to seconds for the message: 1500 ms
  // would read "1.5 s".
  if (result->out_held_open || result->err_held_open) {
    throw RunError(fmt::format(
        "the tool exited ({}), but a process it started kept its {} open {} later; "
        "reading stopped there{}{}",
        describe_exit(result->status), stream_names(result->out_held_open, result->err_held_open),
        fmt::format("{:g} s", std::chrono::duration<double>(kOutputGrace).count()),
        result->survivors.empty()
            ? (result->group_only
                   ? " and its process group was killed (this host cannot find a process that left the group)"
                   : " and that process was killed")
            : unkilled(*result),
        quoted_streams(*result)));
  }
  // The streams ended in order, yet a process that outlived the run could still change things
  // under later steps, so this is a failure as well.
  if (!result->survivors.empty()) {
    // Dropping the first character turns "; 2 process(es) it started…" into " 2 process(es) it
    // started…", which then follows "but". The text cannot be empty here, because there are
    // survivors.
    throw RunError(fmt::format("the tool exited ({}), but{}", describe_exit(result->status),
                               unkilled(*result).substr(1), quoted_streams(*result)));
  }
  // Only once nothing the tool started is left to change it further.
  if (home) home->after_run();
  return ToolOutput(std::move(result));
}

// ---- the checks on a run ------------------------------------------------

namespace {

/// "\n  stderr: …" when the tool wrote anything there: most often why it
/// exited as it did.
std::string stderr_line(const ToolOutput& output) {
  // Only the view is trimmed, not the captured bytes. A stream of nothing but line ends counts as
  // empty and adds no line.
  std::string_view err = output.stderr_bytes();
  while (err.ends_with('\n') || err.ends_with('\r')) err.remove_suffix(1);
  return err.empty() ? "" : fmt::format("\n  stderr: {}", excerpt_bytes(err));
}

[[noreturn]] void fail_exit_code(const ToolOutput& output, int32_t expected, std::string_view message,
                                 bool stderr_context, std::source_location where) {
  fail(exit_code_report(output, expected, message, stderr_context), where);
}

}  // namespace

std::string exit_code_report(const ToolOutput& output, int32_t expected, std::string_view message,
                             bool stderr_context) {
  // Describes the status itself, not exit_code(), so a run without a code is not reported as a
  // plain -1.
  std::string report = equality_report(message.empty() ? "exit code mismatch" : message,
                                       describe_exit(output.result().status), describe(expected));
  if (stderr_context) report += stderr_line(output);
  return report;
}

std::string observed_exit_lines(const ToolOutput& output) {
  // Has no expected value, for a caller that words the expectation itself.
  return fmt::format("  observed: {}{}", describe_exit(output.result().status), stderr_line(output));
}

void check_exit_code(const ToolOutput& output, int32_t expected, std::string_view message, std::source_location where) {
  if (output.exit_code() != expected) fail_exit_code(output, expected, message, true, where);
}

void check_exit_code_showing_stderr(const ToolOutput& output, int32_t expected, std::string_view message_template,
                                    std::source_location where) {
  if (output.exit_code() == expected) return;
  // Built only on a mismatch. The template is parsed at run time, so a faulty one throws only
  // then, and a literal brace in it must be doubled.
  const std::string message = fmt::format(fmt::runtime(message_template), excerpt_bytes(output.stderr_bytes()));
  // False because the message has already been given stderr, which would otherwise be quoted
  // twice.
  fail_exit_code(output, expected, message, false, where);
}

void check_contains(const LossyText& text, std::initializer_list<std::string_view> markers,
                    std::string_view message_template, std::source_location where) {
  // One marker is enough. An empty list matches nothing, so the check then fails for whatever text
  // it is given.
  if (std::any_of(markers.begin(), markers.end(), [&](std::string_view marker) { return text.contains(marker); })) {
    return;
  }
  // After the case's own message: what was looked for.
  std::string report = fmt::format(fmt::runtime(message_template), excerpt_bytes(text.bytes()));
  // Keeps "looked for" on a line of its own whether or not the template ends with a newline.
  if (!report.ends_with('\n')) report += '\n';
  report += "  looked for: ";
  for (auto marker = markers.begin(); marker != markers.end(); ++marker) {
    // Two markers a and b give: looked for: "a" or "b".
    report += fmt::format("{}\"{}\"", marker == markers.begin() ? "" : " or ", *marker);
  }
  fail(std::move(report), where);
}

}  // namespace live

// The suite's process entry: GoogleTest with the case registry, plus the
// suite's own runner option --update-golden.
#pragma once

#include <span>

#include "live/registry.h"

namespace live {

/// Hands `argv` and `cases` to GoogleTest and returns its result. Besides
/// GoogleTest's own flags it takes --update-golden (refused when CI is set);
/// any other unknown argument is a usage error.
int run_suite(int argc, char** argv, std::span<const CaseEntry> cases);

}  // namespace live

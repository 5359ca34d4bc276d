#pragma once
// The report printed on standard error when start-up fails.
#include <string>

#include "embedder_lib/error.h"

namespace tavo_embedderd {

// "Error: " and the message; then, when there are causes, a blank line, "Caused by:" and one
// line per cause (indented by four blanks when alone, numbered from 0 otherwise); ends with "\n".
std::string error_report(const tavo_embedder_lib::Error& error);

}  // namespace tavo_embedderd

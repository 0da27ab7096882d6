#pragma once
// vexol-run checks where the log will go before it starts PROGRAM: a
// location the program could never write would otherwise cost the whole
// run's log, silently.

#include <string>

#include "inject/handover.h"

namespace vexol::inject {

// Empty when the log of template templ (expanded as a process of this
// launcher would, with the longest process id) can be written: its directory
// exists or can be created, is writable, every file name the log uses fits
// the file system's limits, and no channel's file name is taken by something
// that is not a file (a directory, a named pipe). Otherwise what is wrong,
// in a sentence.
// Creates missing directories of the path, as the monitored process would.
std::string checkLogLocation(const std::string& templ, const TemplateContext& context);

}  // namespace vexol::inject

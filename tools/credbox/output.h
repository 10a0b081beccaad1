// Where credbox writes.
//
// The store library prints its diagnostics to standard output with printf
// and puts ("Certificate not found", "Fatal status ... populating ...").
// Mixed into the tool's results they would break the table for scripts and
// the JSON for parsers, and on their own they mislead a user: they name
// the tool's memory files (/proc/self/fd/6) and speak of a key for a CA. So
// the tool keeps the standard output it was started with for its results
// only (Results()), and points file descriptor 1, which the library's printf
// writes to, elsewhere before the library is loaded: with --verbose at
// standard error, where the raw lines come next to the tool's own warnings
// and errors; otherwise into a memory file. The tool says what went wrong in
// its own one-line messages; an error then adds that --verbose shows the
// library's lines, when there were any.
//
// Not thread-safe; called from main's thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace ka::credbox::cli {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the tool or the library opens later can take their place and
// receive the output meant for them. Call first.
void OpenStandardDescriptors();

// Moves descriptor 1 away (to standard error when `verbose`) and keeps the
// original for Results(). Call once, before anything is printed.
void SeparateLibraryDiagnostics(bool verbose);

// Whether the library printed lines that the user did not see.
bool LibraryLinesHidden();

// The stream for the tool's results: the original standard output.
FILE* Results();

// Flushes and closes the results; false, with errno set, when any of them
// did not reach the file (a full disk, a closed pipe, /dev/full).
bool FinishResults();

// Identifiers of certificates this run stored, kept so that they can still
// be named on standard error when the results could not be written.
void NoteStored(const std::string& id);
std::string StoredSoFar();  // "{...}, {...}", or empty

// "credbox: warning: ..." and "credbox: error: ..." on standard error.
void PrintWarning(const std::string& text);
void PrintError(const std::string& text);

// A failure as main reports it: the error line on standard error and, for a
// run with --json, also {"error": {"message": ..., "exit_code": ...}} as the
// results, so that a parser of the results learns what went wrong.
// `storedAs`: identifiers the error is about, listed in JSON as "stored_as".
void ReportError(const std::string& text, int exitCode, bool json,
                 const std::vector<std::string>& storedAs = std::vector<std::string>());

}  // namespace ka::credbox::cli

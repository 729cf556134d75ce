/*
 * Prints diagnostics to the C streams, flushing after each call; sendDiagnosticsToStandardError
 * sets one file-scope flag that sends logOut's lines to stderr as well.
 */
#include "Log.h"

#include <cstdarg>
#include <cstdio>

namespace {
bool s_allToStandardError = false;
}

void sendDiagnosticsToStandardError(bool toStandardError) { s_allToStandardError = toStandardError; }

void logOut(const char* format, ...)
{
    FILE* stream = s_allToStandardError ? stderr : stdout;
    // Anything still buffered in stdout goes out first, so it stays ahead of this line.
    if (s_allToStandardError)
        std::fflush(stdout);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stream, format, arguments);
    va_end(arguments);
    std::fflush(stream);
}

void logErr(const char* format, ...)
{
    // stdout may hold an unflushed line written by other code; keep the order.
    std::fflush(stdout);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fflush(stderr);
}

// Routes the core's console output through Python's sys.stdout and sys.stderr for one call.
#pragma once

#include <pybind11/pybind11.h>

#include <iostream>
#include <streambuf>
#include <string>

namespace tavik {

// A stream buffer that hands whole writes to a Python text stream on every flush. Console output
// is best effort, as it is on a file descriptor: a stream that is None, lacks write, or raises
// loses the text, and never fails the call nor leaves a Python error behind.
class PythonStreamBuf : public std::streambuf {
public:
    explicit PythonStreamBuf(const char* name);
    PythonStreamBuf(const PythonStreamBuf&) = delete;
    PythonStreamBuf& operator=(const PythonStreamBuf&) = delete;
    ~PythonStreamBuf() override;

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    // Hands the pending text to Python: all of it, or (whole_lines) up to its last newline only.
    void write_pending(bool whole_lines = false) noexcept;

    const char* name_;  // "stdout" or "stderr", looked up in sys at every flush
    std::string pending_;
};

// For the duration of one call, std::cout and std::cerr write to sys.stdout and sys.stderr: a
// notebook replaces those and never sees the process's file descriptors, and Python's own output
// stays in order with the core's. Flags such as fixed notation stay on the C++ streams.
class PythonStreams {
public:
    PythonStreams();
    PythonStreams(const PythonStreams&) = delete;
    PythonStreams& operator=(const PythonStreams&) = delete;
    ~PythonStreams();

private:
    // Declared first: the states are read before rdbuf() resets them.
    std::ios::iostate out_state_;
    std::ios::iostate err_state_;
    PythonStreamBuf out_buf_{"stdout"};
    PythonStreamBuf err_buf_{"stderr"};
    std::streambuf* old_out_;
    std::streambuf* old_err_;
};

}  // namespace tavik

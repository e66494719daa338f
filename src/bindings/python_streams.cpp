// Console output of the core through Python's sys.stdout and sys.stderr.
#include "bindings/python_streams.hpp"

namespace tavik {

PythonStreamBuf::PythonStreamBuf(const char* name) : name_(name) {}

PythonStreamBuf::~PythonStreamBuf() { write_pending(); }

PythonStreamBuf::int_type PythonStreamBuf::overflow(int_type ch) {
    if (!traits_type::eq_int_type(ch, traits_type::eof())) pending_.push_back(traits_type::to_char_type(ch));
    return traits_type::not_eof(ch);
}

std::streamsize PythonStreamBuf::xsputn(const char* s, std::streamsize n) {
    pending_.append(s, static_cast<size_t>(n));
    return n;
}

int PythonStreamBuf::sync() {
    // A flush mid-line (training flushes every write, for the progress table) waits for the line's end: a
    // notebook stores each write as an output of its own, and a line in pieces reads as one number per block.
    write_pending(true);
    return 0;
}

void PythonStreamBuf::write_pending(bool whole_lines) noexcept {
    const size_t end = whole_lines ? pending_.rfind('\n') + 1 : pending_.size();  // 0 without a newline
    if (end == 0) return;
    // Whatever error is in flight (an interrupt being raised, say) must survive the write.
    PyObject* in_flight = PyErr_GetRaisedException();
    PyObject* text = PyUnicode_DecodeUTF8(pending_.data(), static_cast<Py_ssize_t>(end), "replace");
    pending_.erase(0, end);
    PyObject* stream = PySys_GetObject(name_);  // borrowed
    if (text != nullptr && stream != nullptr && stream != Py_None) {
        PyObject* written = PyObject_CallMethod(stream, "write", "O", text);
        Py_XDECREF(written);
        if (written != nullptr) Py_XDECREF(PyObject_CallMethod(stream, "flush", nullptr));
    }
    Py_XDECREF(text);
    PyErr_Clear();
    PyErr_SetRaisedException(in_flight);
}

PythonStreams::PythonStreams()
    : out_state_(std::cout.rdstate()),
      err_state_(std::cerr.rdstate()),
      old_out_(std::cout.rdbuf(&out_buf_)),
      old_err_(std::cerr.rdbuf(&err_buf_)) {}

PythonStreams::~PythonStreams() {
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
    std::cout.clear(out_state_);
    std::cerr.clear(err_state_);
    // The buffers hand over what is left when they are destroyed, after this body.
}

}  // namespace tavik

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
    write_pending();
    return 0;
}

void PythonStreamBuf::write_pending() noexcept {
    if (pending_.empty()) return;
    // Whatever error is in flight (an interrupt being raised, say) must survive the write.
    PyObject* in_flight = PyErr_GetRaisedException();
    PyObject* text = PyUnicode_DecodeUTF8(pending_.data(), static_cast<Py_ssize_t>(pending_.size()), "replace");
    pending_.clear();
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

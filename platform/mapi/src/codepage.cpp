#include "codepage.h"

#include <errno.h>
#include <iconv.h>

#include <memory>
#include <string>

namespace mapi {

namespace {

// The iconv name of a Windows code page.
std::string IconvName(ULONG codePage) {
    switch (codePage) {
        case 65001:
            return "UTF-8";
        case 20127:
            return "ASCII";
        case 28591:
            return "ISO-8859-1";
        case 50220:
            return "ISO-2022-JP";
        case 51932:
            return "EUC-JP";
        case 936:
            return "GBK";
        case 950:
            return "BIG5";
        default:
            if (codePage >= 28592 && codePage <= 28606)
                return "ISO-8859-" + std::to_string(codePage - 28590);
            return "CP" + std::to_string(codePage);
    }
}

// An iconv descriptor from a code page to UTF-8, closed when it goes.
class Converter {
  public:
    explicit Converter(ULONG codePage)
        : handle_(iconv_open("UTF-8", IconvName(codePage).c_str())) {}
    ~Converter() {
        if (ok()) iconv_close(handle_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t handle() const { return handle_; }

  private:
    iconv_t handle_;
};

}  // namespace

std::string CodePageToUtf8(const std::string& bytes, ULONG codePage) {
    std::unique_ptr<Converter> converter = std::make_unique<Converter>(codePage);
    if (!converter->ok()) converter = std::make_unique<Converter>(kDefaultCodePage);
    if (!converter->ok()) return bytes;
    std::string out;
    std::string in = bytes;
    char* from = in.data();
    size_t left = in.size();
    char buffer[1024];
    while (left > 0) {
        char* to = buffer;
        size_t room = sizeof buffer;
        size_t rc = iconv(converter->handle(), &from, &left, &to, &room);
        out.append(buffer, static_cast<size_t>(to - buffer));
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte the code page does not have
            ++from;
            --left;
            iconv(converter->handle(), nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

}  // namespace mapi

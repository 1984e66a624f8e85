// Our side of the item-file interoperability test: writes an item file (an item storage:
// "Contents" and the message in "MAPI_DATA") with IItem.SaveToFile.
//   item_probe save FILE ID SUBJECT
#include <cstdio>
#include <string>

#include "com/apartment.h"
#include "item.h"
#include "mapi/imessage.h"
#include "module.h"
#include "storage/storage.h"

int main(int argc, char** argv) {
    if (argc != 5 || std::string(argv[1]) != "save") {
        std::fputs("usage: item_probe save FILE ID SUBJECT\n", stderr);
        return 2;
    }
    using namespace com;
    ComPtr<ILockBytes> bytes;
    ComPtr<IStorage> storage;
    ComPtr<mapi::IMessage> message;
    HRESULT hr = storage::CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.Put());
    if (SUCCEEDED(hr))
        hr = storage::StgCreateDocfileOnILockBytes(
            bytes.Get(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, storage.Put());
    if (SUCCEEDED(hr))
        hr = mapi::OpenIMsgOnIStg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  storage.Get(), nullptr, 0, 0, message.Put());
    std::u16string subject = Utf8ToUtf16(argv[4]);
    mapi::SPropValue values[2]{};
    values[0].ulPropTag = mapi::PR_SUBJECT_W;
    values[0].Value.lpszW = subject.data();
    values[1].ulPropTag = mapi::PR_MESSAGE_CLASS_W;
    values[1].Value.lpszW = const_cast<char16_t*>(u"IPM.Appointment");
    if (SUCCEEDED(hr)) hr = message->SetProps(2, values, nullptr);
    if (SUCCEEDED(hr)) hr = message->SaveChanges(mapi::KEEP_OPEN_READWRITE);
    auto item = MakeObject<korrel::Item>(korrel::Module());
    if (SUCCEEDED(hr)) hr = item->put_Raw(message.Get());
    if (SUCCEEDED(hr)) hr = item->put_ID(Bstr(argv[3]).get());
    if (SUCCEEDED(hr)) hr = item->put_CustomInfo(Bstr("probe").get());
    if (SUCCEEDED(hr)) hr = item->SaveToFile(Bstr(argv[2]).get());
    if (FAILED(hr)) {
        std::fprintf(stderr, "item_probe: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    return 0;
}

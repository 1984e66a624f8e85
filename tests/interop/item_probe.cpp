// Our side of the item-file interoperability test: writes an item file (an item storage:
// "Contents" and the message in "MAPI_DATA") with IItem.SaveToFile, or a package file that
// holds the items of the given IDs (each written twice) in the temporary folder of the
// platform root, and prints its path.
//   item_probe save FILE ID SUBJECT
//   item_probe package SUBJECT ID...
#include <cstdio>
#include <string>
#include <vector>

#include "com/apartment.h"
#include "item.h"
#include "mapi/imessage.h"
#include "module.h"
#include "storage/storage.h"
#include "storage_file.h"

namespace {

using namespace com;

// An item with a message of the subject, on an in-memory storage.
HRESULT MakeItem(const char* id, const char* subjectText, ComPtr<korrel::Item>* result) {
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
    std::u16string subject = Utf8ToUtf16(subjectText);
    mapi::SPropValue values[2]{};
    values[0].ulPropTag = mapi::PR_SUBJECT_W;
    values[0].Value.lpszW = subject.data();
    values[1].ulPropTag = mapi::PR_MESSAGE_CLASS_W;
    values[1].Value.lpszW = const_cast<char16_t*>(u"IPM.Appointment");
    if (SUCCEEDED(hr)) hr = message->SetProps(2, values, nullptr);
    if (SUCCEEDED(hr)) hr = message->SaveChanges(mapi::KEEP_OPEN_READWRITE);
    auto item = MakeObject<korrel::Item>(korrel::Module());
    if (SUCCEEDED(hr)) hr = item->put_Raw(message.Get());
    if (SUCCEEDED(hr)) hr = item->put_ID(Bstr(id).get());
    if (SUCCEEDED(hr)) hr = item->put_CustomInfo(Bstr("probe").get());
    if (SUCCEEDED(hr)) *result = item;
    return hr;
}

HRESULT WritePackage(const std::string& subject, const std::vector<std::string>& ids) {
    auto file = MakeObject<korrel::StorageFile>(korrel::Module());
    HRESULT hr = file->put_Recipients(Bstr("probe@example.com").get());
    for (int round = 0; round < 2 && SUCCEEDED(hr); ++round) {
        hr = file->Lock();
        for (const std::string& id : ids) {
            ComPtr<korrel::Item> item;
            Variant element;
            if (SUCCEEDED(hr)) hr = MakeItem(id.c_str(), subject.c_str(), &item);
            if (SUCCEEDED(hr)) hr = file->OpenItem(Bstr(id).get(), element.Put());
            ComPtr<IStorage> storage = QueryTo<IStorage>(element.get().punkVal);
            if (SUCCEEDED(hr)) hr = storage ? item->SaveIntoStorage(storage.Get()) : E_NOINTERFACE;
        }
        file->Unlock();
    }
    Bstr path;
    file->get_Path(path.Put());
    if (SUCCEEDED(hr)) std::printf("%s\n", path.utf8().c_str());
    return hr;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    HRESULT hr = E_INVALIDARG;
    if (command == "save" && argc == 5) {
        ComPtr<korrel::Item> item;
        hr = MakeItem(argv[3], argv[4], &item);
        if (SUCCEEDED(hr)) hr = item->SaveToFile(Bstr(argv[2]).get());
    } else if (command == "package" && argc >= 4) {
        hr = WritePackage(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    } else {
        std::fputs("usage: item_probe save FILE ID SUBJECT | package SUBJECT ID...\n", stderr);
        return 2;
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "item_probe: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    return 0;
}

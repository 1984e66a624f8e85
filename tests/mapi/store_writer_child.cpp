// A writer for the kill test: saves one message over and over until it is killed. Save N
// gives the subject "N", a 64 KiB binary of one byte that follows N and one recipient "R N", so a
// reader can tell whether what it finds came from one save or from a mix of two.
//   store_writer_child ENTRYID-HEX FIRST
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mapi/entryid.h"
#include "mapi/session.h"
#include "store_writer.h"

using namespace mapi;

namespace {

HRESULT SaveOnce(IMAPISession* session, std::vector<BYTE>& id, long n) {
    ULONG type = 0;
    ComPtr<IUnknown> object;
    HRESULT hr =
        session->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<ENTRYID*>(id.data()),
                           nullptr, MAPI_MODIFY, &type, object.Put());
    ComPtr<IMessage> message = QueryTo<IMessage>(object.Get());
    if (FAILED(hr) || !message) return FAILED(hr) ? hr : MAPI_E_NOT_FOUND;
    std::u16string subject = store_writer::Subject(n);
    std::u16string name = store_writer::RecipientName(n);
    std::vector<BYTE> blob(store_writer::kBlobSize, store_writer::BlobByte(n));
    SPropValue props[2] = {};
    props[0].ulPropTag = PR_SUBJECT_W;
    props[0].Value.lpszW = subject.data();
    props[1].ulPropTag = store_writer::kBlobTag;
    props[1].Value.bin = {static_cast<ULONG>(blob.size()), blob.data()};
    hr = message->SetProps(2, props, nullptr);
    SPropValue recipient[2] = {};
    recipient[0].ulPropTag = PR_DISPLAY_NAME_W;
    recipient[0].Value.lpszW = name.data();
    recipient[1].ulPropTag = PR_RECIPIENT_TYPE;
    recipient[1].Value.l = MAPI_TO;
    ADRLIST list{1, {{0, 2, recipient}}};
    if (SUCCEEDED(hr)) hr = message->ModifyRecipients(0, &list);
    return SUCCEEDED(hr) ? message->SaveChanges(0) : hr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::string hex = argv[1];
    std::vector<BYTE> id(hex.size() / 2);
    if (!FBinFromHex(hex.c_str(), id.data())) return 2;
    long n = std::strtol(argv[2], nullptr, 10);
    if (FAILED(MAPIInitialize(nullptr))) return 1;
    HRESULT hr = S_OK;
    {
        ComPtr<IMAPISession> session;
        hr = MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, session.Put());
        while (SUCCEEDED(hr))
            hr = SaveOnce(session.Get(), id, n++);
    }
    MAPIUninitialize();
    std::fprintf(stderr, "store_writer_child: save %ld failed: 0x%08X\n", n,
                 static_cast<unsigned>(hr));
    return 1;
}

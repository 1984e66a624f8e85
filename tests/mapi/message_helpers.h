// Reading and changing messages in tests: rows, properties, recipients, attachments.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapi_fixture.h"

namespace mapi_test {

// Every row of a table, each as properties keyed by tag.
inline std::vector<std::vector<Property>> AllRows(IMAPITable* table) {
    SRowSet* rows = nullptr;
    EXPECT_EQ(table->QueryRows(100, 0, &rows), S_OK);
    std::vector<std::vector<Property>> result;
    for (ULONG i = 0; rows != nullptr && i < rows->cRows; ++i) {
        std::vector<Property> row;
        for (ULONG j = 0; j < rows->aRow[i].cValues; ++j) {
            Property p;
            if (SUCCEEDED(Property::FromSPropValue(rows->aRow[i].lpProps[j], &p)))
                row.push_back(std::move(p));
        }
        result.push_back(std::move(row));
    }
    FreeProws(rows);
    return result;
}
inline std::vector<Property> PropsOf(IMAPIProp* object) {
    ULONG count = 0;
    SPropValue* values = nullptr;
    EXPECT_EQ(object->GetProps(nullptr, 0, &count, &values), S_OK);
    std::vector<Property> props;
    for (ULONG i = 0; i < count; ++i) {
        Property p;
        if (SUCCEEDED(Property::FromSPropValue(values[i], &p))) props.push_back(std::move(p));
    }
    MAPIFreeBuffer(values);
    return props;
}
inline std::vector<std::vector<Property>> Recipients(IMessage* message) {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(message->GetRecipientTable(0, table.Put()), S_OK);
    return table ? AllRows(table.Get()) : std::vector<std::vector<Property>>();
}
inline std::u16string NameOf(const std::vector<Property>& row) {
    const Property* name = FindProperty(row, PR_DISPLAY_NAME_W);
    return name ? std::get<std::u16string>(name->value) : u"";
}
inline LONG LongOf(const std::vector<Property>& row, ULONG tag) {
    const Property* found = FindProperty(row, tag);
    return found ? std::get<std::int32_t>(found->value) : -1;
}
// Applies one recipient change: a display name and type, or (for modify/remove) a row id.
inline HRESULT Modify(IMessage* message, ULONG flags, const char16_t* name, LONG type,
                      LONG rowId = 0) {
    SPropValue values[3] = {};
    ULONG count = 0;
    if (rowId != 0) {
        values[count].ulPropTag = PR_ROWID;
        values[count++].Value.l = rowId;
    }
    if (name != nullptr) {
        values[count].ulPropTag = PR_DISPLAY_NAME_W;
        values[count++].Value.lpszW = const_cast<char16_t*>(name);
        values[count].ulPropTag = PR_RECIPIENT_TYPE;
        values[count++].Value.l = type;
    }
    ADRLIST list{1, {{0, count, values}}};
    return message->ModifyRecipients(flags, &list);
}
inline void SetText(IMAPIProp* object, ULONG tag, const char16_t* text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = const_cast<char16_t*>(text);
    ASSERT_EQ(object->SetProps(1, &value, nullptr), S_OK);
}
inline std::u16string TextOf(IMAPIProp* object, ULONG tag) {
    auto props = PropsOf(object);
    const Property* found = FindProperty(props, tag);
    return found ? std::get<std::u16string>(found->value) : u"(none)";
}
inline size_t AttachmentCount(IMessage* message) {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(message->GetAttachmentTable(0, table.Put()), S_OK);
    return table ? AllRows(table.Get()).size() : 0;
}
// A new attachment of `message` holding a new embedded message, both still unsaved.
inline ComPtr<IMessage> NewEmbedded(IMessage* message, ComPtr<IAttach>* attach) {
    ULONG number = 0;
    EXPECT_EQ(message->CreateAttach(nullptr, 0, &number, attach->Put()), S_OK);
    ComPtr<IUnknown> object;
    if (*attach) {
        EXPECT_EQ((*attach)->OpenProperty(PR_ATTACH_DATA_OBJ, &IidOf<IMessage>(), 0,
                                          MAPI_CREATE | MAPI_MODIFY, object.Put()),
                  S_OK);
    }
    return QueryTo<IMessage>(object.Get());
}
// Adds a saved attachment holding a new message with `subject`, which gets a recipient
// and (when `inner` is given) an attachment holding a message with that subject.
inline void AttachMessage(IMessage* message, const char16_t* subject,
                          const char16_t* inner = nullptr) {
    ComPtr<IAttach> attach;
    ComPtr<IMessage> embedded = NewEmbedded(message, &attach);
    ASSERT_TRUE(embedded);
    SetText(embedded.Get(), PR_SUBJECT_W, subject);
    ASSERT_EQ(Modify(embedded.Get(), MODRECIP_ADD, u"Carol", MAPI_TO), S_OK);
    if (inner != nullptr) AttachMessage(embedded.Get(), inner);
    ASSERT_EQ(embedded->SaveChanges(0), S_OK);
    ASSERT_EQ(attach->SaveChanges(0), S_OK);
}
// Gives `message` a chain of `depth` embedded messages, each attached to the one before
// (a message forwarded as an attachment, again and again); saves all but `message`.
inline void NestMessages(IMessage* message, int depth) {
    if (depth == 0) return;
    ComPtr<IAttach> attach;
    ComPtr<IMessage> embedded = NewEmbedded(message, &attach);
    ASSERT_TRUE(embedded);
    NestMessages(embedded.Get(), depth - 1);
    ASSERT_EQ(embedded->SaveChanges(0), S_OK);
    ASSERT_EQ(attach->SaveChanges(0), S_OK);
}
// The message embedded in the first attachment, opened read-only.
inline ComPtr<IMessage> Embedded(IMessage* message) {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(message->GetAttachmentTable(0, table.Put()), S_OK);
    auto rows = AllRows(table.Get());
    auto number = static_cast<ULONG>(rows.empty() ? 0 : LongOf(rows[0], PR_ATTACH_NUM));
    ComPtr<IAttach> attach;
    EXPECT_EQ(message->OpenAttach(number, nullptr, 0, attach.Put()), S_OK);
    ComPtr<IUnknown> object;
    if (attach) {
        EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IidOf<IMessage>(), 0, 0, object.Put()),
                  S_OK);
    }
    return QueryTo<IMessage>(object.Get());
}

}  // namespace mapi_test

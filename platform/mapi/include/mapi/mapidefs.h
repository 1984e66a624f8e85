// Messaging types: property tags and values, rows, names of named properties, and the
// standard property tags. A tag is (id << 16) | type.
#pragma once

#include <cstdint>

#include "com/automation.h"
#include "win/time.h"

namespace mapi {

using namespace com;
using win::FILETIME;
using SCODE = std::int32_t;
using LPWSTR = char16_t*;

// Property types.
inline constexpr ULONG PT_UNSPECIFIED = 0x0000;
// The single-valued property types; a tag's low 16 bits hold one of these, so PROP_TYPE of any tag
// can be compared against them directly.
inline constexpr ULONG PT_NULL = 0x0001;
inline constexpr ULONG PT_I2 = 0x0002;
inline constexpr ULONG PT_LONG = 0x0003;
inline constexpr ULONG PT_R4 = 0x0004;
inline constexpr ULONG PT_DOUBLE = 0x0005;
inline constexpr ULONG PT_CURRENCY = 0x0006;
inline constexpr ULONG PT_APPTIME = 0x0007;
inline constexpr ULONG PT_ERROR = 0x000A;
inline constexpr ULONG PT_BOOLEAN = 0x000B;
inline constexpr ULONG PT_OBJECT = 0x000D;
inline constexpr ULONG PT_I8 = 0x0014;
inline constexpr ULONG PT_STRING8 = 0x001E;
inline constexpr ULONG PT_UNICODE = 0x001F;
inline constexpr ULONG PT_SYSTIME = 0x0040;
inline constexpr ULONG PT_CLSID = 0x0048;
inline constexpr ULONG PT_BINARY = 0x0102;
// A multi-valued type is its single-valued type with this bit set: PT_MV_LONG is 0x1000 | 0x0003 =
// 0x1003, and clearing MV_FLAG gives back PT_LONG.
inline constexpr ULONG MV_FLAG = 0x1000;
inline constexpr ULONG PT_MV_I2 = MV_FLAG | PT_I2;
inline constexpr ULONG PT_MV_LONG = MV_FLAG | PT_LONG;
inline constexpr ULONG PT_MV_DOUBLE = MV_FLAG | PT_DOUBLE;
inline constexpr ULONG PT_MV_I8 = MV_FLAG | PT_I8;
inline constexpr ULONG PT_MV_STRING8 = MV_FLAG | PT_STRING8;
inline constexpr ULONG PT_MV_UNICODE = MV_FLAG | PT_UNICODE;
inline constexpr ULONG PT_MV_SYSTIME = MV_FLAG | PT_SYSTIME;
inline constexpr ULONG PT_MV_CLSID = MV_FLAG | PT_CLSID;
inline constexpr ULONG PT_MV_BINARY = MV_FLAG | PT_BINARY;

// Keeps the low 16 bits. For PR_SUBJECT_W, PROP_TAG(0x001F, 0x0037) = 0x0037001F, and this returns
// 0x001F (PT_UNICODE).
constexpr ULONG PROP_TYPE(ULONG tag) {
    return tag & 0xFFFF;
}
// Shifts the type away with no masking, so the id is whatever sits above bit 15: 0x0037001F gives
// 0x0037.
constexpr ULONG PROP_ID(ULONG tag) {
    return tag >> 16;
}
// Neither argument is masked, so both must fit in 16 bits. A type wider than that would run into
// the id's bits.
constexpr ULONG PROP_TAG(ULONG type, ULONG id) {
    return (id << 16) | type;
}
// Keeps the id half and puts `type` in its place. PR_DISPLAY_NAME_A (0x3001001E) with PT_UNICODE
// gives 0x3001001F, which is PR_DISPLAY_NAME_W. `type` is ORed in unmasked, so it must fit in 16
// bits.
constexpr ULONG CHANGE_PROP_TYPE(ULONG tag, ULONG type) {
    return (tag & 0xFFFF0000u) | type;
}

// `cb` bytes start at `lpb`. The struct carries only the pointer, so whoever owns the buffer
// decides its lifetime.
struct SBinary {
    ULONG cb;
    BYTE* lpb;
};
// Each multi-valued array pairs a count with a pointer to that many elements. The union member to
// read follows the tag's type, for example MVl for PT_MV_LONG.
struct SShortArray {
    ULONG cValues;
    SHORT* lpi;
};
struct SLongArray {
    ULONG cValues;
    LONG* lpl;
};
struct SDoubleArray {
    ULONG cValues;
    double* lpdbl;
};
struct SLargeIntegerArray {
    ULONG cValues;
    std::int64_t* lpli;
};
struct SLPSTRArray {
    ULONG cValues;
    char** lppszA;
};
struct SWStringArray {
    ULONG cValues;
    LPWSTR* lppszW;
};
struct SDateTimeArray {
    ULONG cValues;
    FILETIME* lpft;
};
struct SGuidArray {
    ULONG cValues;
    GUID* lpguid;
};
struct SBinaryArray {
    ULONG cValues;
    SBinary* lpbin;
};

// Which member holds the value depends on PROP_TYPE of the owning SPropValue's tag. Reading any
// other member reads the same bytes under another type. The constructor sets `li` to zero, so a
// fresh value reads as 0 through the integer members.
union PropValueUnion {
    PropValueUnion() : li(0) {}
    SHORT i;
    LONG l;
    float flt;
    double dbl;
    unsigned short b;  // PT_BOOLEAN: non-zero is true
    std::int64_t cur;
    double at;
    FILETIME ft;
    char* lpszA;
    SBinary bin;
    LPWSTR lpszW;
    GUID* lpguid;
    std::int64_t li;
    SShortArray MVi;
    SLongArray MVl;
    SDoubleArray MVdbl;
    SLargeIntegerArray MVli;
    SLPSTRArray MVszA;
    SWStringArray MVszW;
    SDateTimeArray MVft;
    SGuidArray MVguid;
    SBinaryArray MVbin;
    // Read when the tag's type is PT_ERROR; the SCODE then stands in place of the property's
    // value.
    SCODE err;
    LONG x;
};

// `ulPropTag` selects the union member to read, and `dwAlignPad` only fills space.
struct SPropValue {
    ULONG ulPropTag;
    ULONG dwAlignPad;
    PropValueUnion Value;
};

// A counted array of tags; allocate with SizedSPropTagArray or MAPI memory.
struct SPropTagArray {
    // Declared with one slot, but allocated with room for `cValues` tags, which are read past the
    // declared bound.
    ULONG cValues;
    ULONG aulPropTag[1];
};
// One ULONG for `cValues` plus one per tag. For 3 tags that is 4 ULONGs; for 0 tags it is just the
// count.
constexpr size_t CbNewSPropTagArray(ULONG count) {
    return sizeof(ULONG) * (1 + count);
}
// A tag array of N tags in place: SizedSPropTagArray<2> tags{2, {PR_A, PR_B}}; tags.get().
template <ULONG N>
struct SizedSPropTagArray {
    // Lays out like SPropTagArray's prefix, which is why get() may reinterpret it. `cValues` must
    // not exceed N, or readers walk past `aulPropTag`.
    ULONG cValues;
    ULONG aulPropTag[N];
    SPropTagArray* get() { return reinterpret_cast<SPropTagArray*>(this); }
};

// `cValues` properties at `lpProps` make one row; `ulAdrEntryPad` is padding.
struct SRow {
    ULONG ulAdrEntryPad;
    ULONG cValues;
    SPropValue* lpProps;
};
struct SRowSet {
    ULONG cRows;
    SRow aRow[1];
};
// Reserves one SRow even for 0 rows, matching the one-slot `aRow`. For 3 rows it is two ULONGs
// plus three SRows.
constexpr size_t CbNewSRowSet(ULONG rows) {
    return sizeof(ULONG) * 2 + sizeof(SRow) * (rows == 0 ? 1 : rows);
}

// Four flag bytes, then the id's bytes. The total length is not stored here; it travels beside the
// pointer, as the cbEntryID fields do.
struct ENTRYID {
    BYTE abFlags[4];
    BYTE ab[1];
};

// Named properties: a property set and either a number (MNID_ID) or a name (MNID_STRING).
inline constexpr ULONG MNID_ID = 0;
inline constexpr ULONG MNID_STRING = 1;
// `ulKind` selects the union member: MNID_ID reads `lID`, MNID_STRING reads `lpwstrName`. `lpguid`
// names the property set in both cases.
struct MAPINAMEID {
    GUID* lpguid;
    ULONG ulKind;
    union {
        LONG lID;
        LPWSTR lpwstrName;
    } Kind;
};

// Standard property tags the platform maintains or its callers read.
inline constexpr ULONG PR_NULL = PROP_TAG(PT_NULL, 0x0000);
inline constexpr ULONG PR_MESSAGE_CLASS_W = PROP_TAG(PT_UNICODE, 0x001A);
inline constexpr ULONG PR_SUBJECT_W = PROP_TAG(PT_UNICODE, 0x0037);
inline constexpr ULONG PR_IMPORTANCE = PROP_TAG(PT_LONG, 0x0017);
inline constexpr ULONG PR_MESSAGE_FLAGS = PROP_TAG(PT_LONG, 0x0E07);
inline constexpr ULONG PR_MESSAGE_SIZE = PROP_TAG(PT_LONG, 0x0E08);
inline constexpr ULONG PR_PARENT_ENTRYID = PROP_TAG(PT_BINARY, 0x0E09);
inline constexpr ULONG PR_MSG_STATUS = PROP_TAG(PT_LONG, 0x0E17);
inline constexpr ULONG PR_ACCESS = PROP_TAG(PT_LONG, 0x0FF4);
inline constexpr ULONG PR_INSTANCE_KEY = PROP_TAG(PT_BINARY, 0x0FF6);
inline constexpr ULONG PR_RECORD_KEY = PROP_TAG(PT_BINARY, 0x0FF9);
inline constexpr ULONG PR_STORE_ENTRYID = PROP_TAG(PT_BINARY, 0x0FFB);
inline constexpr ULONG PR_OBJECT_TYPE = PROP_TAG(PT_LONG, 0x0FFE);
inline constexpr ULONG PR_ENTRYID = PROP_TAG(PT_BINARY, 0x0FFF);
inline constexpr ULONG PR_DISPLAY_NAME_A = PROP_TAG(PT_STRING8, 0x3001);
// The _A and _W forms share id 0x3001 and differ only in type, so CHANGE_PROP_TYPE converts one
// into the other.
inline constexpr ULONG PR_DISPLAY_NAME_W = PROP_TAG(PT_UNICODE, 0x3001);
inline constexpr ULONG PR_CREATION_TIME = PROP_TAG(PT_SYSTIME, 0x3007);
inline constexpr ULONG PR_LAST_MODIFICATION_TIME = PROP_TAG(PT_SYSTIME, 0x3008);
inline constexpr ULONG PR_CONTAINER_CLASS_W = PROP_TAG(PT_UNICODE, 0x3613);
inline constexpr ULONG PR_FOLDER_TYPE = PROP_TAG(PT_LONG, 0x3601);
inline constexpr ULONG PR_CONTENT_COUNT = PROP_TAG(PT_LONG, 0x3602);
inline constexpr ULONG PR_SUBFOLDERS = PROP_TAG(PT_BOOLEAN, 0x360A);
inline constexpr ULONG PR_ATTACH_NUM = PROP_TAG(PT_LONG, 0x0E21);
inline constexpr ULONG PR_ATTACH_SIZE = PROP_TAG(PT_LONG, 0x0E20);
inline constexpr ULONG PR_ATTACH_DATA_BIN = PROP_TAG(PT_BINARY, 0x3701);
// Shares id 0x3701 with PR_ATTACH_DATA_BIN. Its value in hex, 3701000D, is how
// kEmbeddedMessageStorage's name ends.
inline constexpr ULONG PR_ATTACH_DATA_OBJ = PROP_TAG(PT_OBJECT, 0x3701);
// A message's recipients and attachments as a whole, as CopyTo exclusion lists name them.
inline constexpr ULONG PR_MESSAGE_RECIPIENTS = PROP_TAG(PT_OBJECT, 0x0E12);
inline constexpr ULONG PR_MESSAGE_ATTACHMENTS = PROP_TAG(PT_OBJECT, 0x0E13);
inline constexpr ULONG PR_ATTACH_FILENAME_W = PROP_TAG(PT_UNICODE, 0x3704);
inline constexpr ULONG PR_ATTACH_METHOD = PROP_TAG(PT_LONG, 0x3705);
inline constexpr ULONG PR_ATTACH_LONG_FILENAME_W = PROP_TAG(PT_UNICODE, 0x3707);
inline constexpr ULONG PR_RENDERING_POSITION = PROP_TAG(PT_LONG, 0x370B);
inline constexpr ULONG PR_ROWID = PROP_TAG(PT_LONG, 0x3000);
inline constexpr ULONG PR_DISPLAY_TO_W = PROP_TAG(PT_UNICODE, 0x0E04);
inline constexpr ULONG PR_DISPLAY_CC_W = PROP_TAG(PT_UNICODE, 0x0E03);
inline constexpr ULONG PR_DISPLAY_BCC_W = PROP_TAG(PT_UNICODE, 0x0E02);
inline constexpr ULONG PR_RECIPIENT_TYPE = PROP_TAG(PT_LONG, 0x0C15);
inline constexpr ULONG PR_ADDRTYPE_W = PROP_TAG(PT_UNICODE, 0x3002);
inline constexpr ULONG PR_EMAIL_ADDRESS_W = PROP_TAG(PT_UNICODE, 0x3003);
inline constexpr ULONG PR_MDB_PROVIDER = PROP_TAG(PT_BINARY, 0x3414);
inline constexpr ULONG PR_RESOURCE_FLAGS = PROP_TAG(PT_LONG, 0x3009);

// PR_MESSAGE_FLAGS bits.
inline constexpr LONG MSGFLAG_READ = 0x0001;
// The bits combine: a read message with attachments has MSGFLAG_READ | MSGFLAG_HASATTACH = 0x0011.
inline constexpr LONG MSGFLAG_UNMODIFIED = 0x0002;
inline constexpr LONG MSGFLAG_SUBMIT = 0x0004;
inline constexpr LONG MSGFLAG_UNSENT = 0x0008;
inline constexpr LONG MSGFLAG_HASATTACH = 0x0010;

// PR_RECIPIENT_TYPE values.
inline constexpr LONG MAPI_ORIG = 0;
// Stored in PR_RECIPIENT_TYPE of each recipient row.
inline constexpr LONG MAPI_TO = 1;
inline constexpr LONG MAPI_CC = 2;
inline constexpr LONG MAPI_BCC = 3;

// PR_ATTACH_METHOD values.
inline constexpr LONG NO_ATTACHMENT = 0;
// Stored in PR_ATTACH_METHOD. With ATTACH_EMBEDDED_MSG the attachment's data is a message, reached
// through PR_ATTACH_DATA_OBJ.
inline constexpr LONG ATTACH_BY_VALUE = 1;
inline constexpr LONG ATTACH_EMBEDDED_MSG = 5;

}  // namespace mapi

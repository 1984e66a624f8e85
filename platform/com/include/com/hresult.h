// HRESULT codes, one catalogue for the whole platform. Facility 7 (Win32) codes wrap Win32
// error numbers; facility 4 (ITF) codes belong to the interface that returns them; facility
// 2 (DISPATCH) codes come from automation; facility 3 (STORAGE) from structured storage.
#pragma once

#include "win/types.h"

namespace com {

using win::HRESULT;
using win::HRESULT_FROM_WIN32;

// Reinterprets a 32-bit HRESULT bit pattern as the signed HRESULT, so codes can be written in
// their usual hex form. The top bit is severity, bits 16 to 26 the facility and the low 16 bits
// the code; as a signed value, any pattern with the top bit set comes out negative. For example,
// 0x80004005 becomes -2147467259.
constexpr HRESULT MakeHresult(std::uint32_t value) {
    return static_cast<HRESULT>(value);
}
// Treats every non-negative value as success, so S_FALSE and the MAPI_W_ warnings pass too. A
// caller that must tell "done" from "partly done" compares against S_OK, as
// SnapshotEnumerator::Next does when it hands out fewer items than asked.
constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
// True exactly when the severity bit is set, which the sign of the converted value carries.
// Enumerator and proxy code returns such an HRESULT unchanged as soon as a step yields it.
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}

// The one full-success value; the enumerator's Next returns it only when all `count` items were
// handed out.
inline constexpr HRESULT S_OK = 0;
// Success with a qualifier. Next and Skip return it when the snapshot ran out, and GetErrorInfo
// returns it when the thread holds no error object.
inline constexpr HRESULT S_FALSE = 1;

// General.
inline constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001);
// QueryInterface returns this when neither the proxy nor its remote owner can supply the IID.
inline constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002);
// A required out-parameter was null. The enumerator returns this when `out` is null, or when
// `fetched` is null and more than one item is asked for.
inline constexpr HRESULT E_POINTER = MakeHresult(0x80004003);
inline constexpr HRESULT E_ABORT = MakeHresult(0x80004004);
inline constexpr HRESULT E_FAIL = MakeHresult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = MakeHresult(0x80070005);
inline constexpr HRESULT E_HANDLE = MakeHresult(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000E);
// Facility 7 with code 0x57: severity 1, facility 0x007, code 0x0057, so it is a wrapped Win32
// error number, as HRESULT_FROM_WIN32 would form it.
inline constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057);

// Automation (facility DISPATCH).
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHresult(0x80020001);
// Facility 2 codes; the low 16 bits count up from 1 within the facility, and their order here is
// not numeric.
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHresult(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHresult(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHresult(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHresult(0x80020006);
inline constexpr HRESULT DISP_E_NONAMEDARGS = MakeHresult(0x80020007);
inline constexpr HRESULT DISP_E_BADVARTYPE = MakeHresult(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = MakeHresult(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = MakeHresult(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = MakeHresult(0x8002000B);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHresult(0x8002000E);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MakeHresult(0x8002000F);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeHresult(0x8002000D);
inline constexpr HRESULT DISP_E_BUFFERTOOSMALL = MakeHresult(0x80020013);
// TYPE_E_ELEMENTNOTFOUND carries the same facility 2 as the DISP_E codes but a code above 0x8000.
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeHresult(0x8002802B);

// Classes and activation (facility ITF).
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHresult(0x80040110);
// Facility 4 codes have no global meaning: MAPI_E_LOGON_FAILED below has this same value, so only
// the interface that returned it says which one is meant.
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHresult(0x80040111);
inline constexpr HRESULT REGDB_E_READREGDB = MakeHresult(0x80040150);
inline constexpr HRESULT REGDB_E_WRITEREGDB = MakeHresult(0x80040151);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHresult(0x80040154);
inline constexpr HRESULT REGDB_E_IIDNOTREG = MakeHresult(0x80040155);
inline constexpr HRESULT SELFREG_E_TYPELIB = MakeHresult(0x80040200);
inline constexpr HRESULT SELFREG_E_CLASS = MakeHresult(0x80040201);
// Returned when COM is called on a thread that has not initialised it.
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHresult(0x800401F0);
inline constexpr HRESULT CO_E_CLASSSTRING = MakeHresult(0x800401F3);
inline constexpr HRESULT CO_E_DLLNOTFOUND = MakeHresult(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = MakeHresult(0x800401F9);
inline constexpr HRESULT CO_E_OBJNOTCONNECTED = MakeHresult(0x800401FD);
inline constexpr HRESULT MK_E_UNAVAILABLE = MakeHresult(0x800401E3);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHresult(0x80080005);

// Calls between apartments.
inline constexpr HRESULT RPC_E_SERVERFAULT = MakeHresult(0x80010105);
// Used by the calls that carry work between apartments, such as RemoteObject::Call and the
// marshalling functions.
inline constexpr HRESULT RPC_E_CHANGED_MODE = MakeHresult(0x80010106);
inline constexpr HRESULT RPC_E_INVALID_DATA = MakeHresult(0x8001000F);
inline constexpr HRESULT RPC_E_DISCONNECTED = MakeHresult(0x80010108);
inline constexpr HRESULT RPC_E_WRONG_THREAD = MakeHresult(0x8001010E);
// Despite its S_ prefix, the severity bit is set, so FAILED is true for it.
inline constexpr HRESULT RPC_S_CALLPENDING = MakeHresult(0x80010115);
inline constexpr HRESULT RPC_E_CALL_CANCELED = MakeHresult(0x80010002);  // the caller's host ends
inline constexpr HRESULT RPC_E_TIMEOUT = MakeHresult(0x8001011F);  // no answer within the limit

// Messaging (MAPI; facility ITF). Some MAPI names alias the general codes:
// MAPI_E_CALL_FAILED = E_FAIL, MAPI_E_NOT_ENOUGH_MEMORY = E_OUTOFMEMORY,
// MAPI_E_INVALID_PARAMETER = E_INVALIDARG, MAPI_E_NO_ACCESS = E_ACCESSDENIED,
// MAPI_E_INTERFACE_NOT_SUPPORTED = E_NOINTERFACE.
inline constexpr HRESULT MAPI_E_CALL_FAILED = E_FAIL;
inline constexpr HRESULT MAPI_E_NOT_ENOUGH_MEMORY = E_OUTOFMEMORY;
inline constexpr HRESULT MAPI_E_INVALID_PARAMETER = E_INVALIDARG;
inline constexpr HRESULT MAPI_E_NO_ACCESS = E_ACCESSDENIED;
inline constexpr HRESULT MAPI_E_INTERFACE_NOT_SUPPORTED = E_NOINTERFACE;
// The remaining MAPI codes are facility 4, so they may share values with other interfaces'
// facility 4 codes in this catalogue.
inline constexpr HRESULT MAPI_E_NO_SUPPORT = MakeHresult(0x80040102);
inline constexpr HRESULT MAPI_E_BAD_CHARWIDTH = MakeHresult(0x80040103);
inline constexpr HRESULT MAPI_E_STRING_TOO_LONG = MakeHresult(0x80040105);
inline constexpr HRESULT MAPI_E_UNKNOWN_FLAGS = MakeHresult(0x80040106);
inline constexpr HRESULT MAPI_E_INVALID_ENTRYID = MakeHresult(0x80040107);
inline constexpr HRESULT MAPI_E_INVALID_OBJECT = MakeHresult(0x80040108);
inline constexpr HRESULT MAPI_E_OBJECT_CHANGED = MakeHresult(0x80040109);
inline constexpr HRESULT MAPI_E_OBJECT_DELETED = MakeHresult(0x8004010A);
inline constexpr HRESULT MAPI_E_BUSY = MakeHresult(0x8004010B);
inline constexpr HRESULT MAPI_E_NOT_ENOUGH_DISK = MakeHresult(0x8004010D);
inline constexpr HRESULT MAPI_E_NOT_FOUND = MakeHresult(0x8004010F);
// Equal to CLASS_E_CLASSNOTAVAILABLE.
inline constexpr HRESULT MAPI_E_LOGON_FAILED = MakeHresult(0x80040111);
inline constexpr HRESULT MAPI_E_USER_CANCEL = MakeHresult(0x80040113);
inline constexpr HRESULT MAPI_E_DISK_ERROR = MakeHresult(0x80040116);
inline constexpr HRESULT MAPI_E_TOO_COMPLEX = MakeHresult(0x80040117);
inline constexpr HRESULT MAPI_E_BAD_COLUMN = MakeHresult(0x80040118);
inline constexpr HRESULT MAPI_E_NO_RECIPIENTS = MakeHresult(0x80040607);
inline constexpr HRESULT MAPI_E_CORRUPT_DATA = MakeHresult(0x8004011B);
inline constexpr HRESULT MAPI_E_UNCONFIGURED = MakeHresult(0x8004011C);
inline constexpr HRESULT MAPI_E_TYPE_NO_SUPPORT = MakeHresult(0x80040303);
inline constexpr HRESULT MAPI_E_UNEXPECTED_TYPE = MakeHresult(0x80040304);
inline constexpr HRESULT MAPI_E_TOO_BIG = MakeHresult(0x80040305);
inline constexpr HRESULT MAPI_E_TIMEOUT = MakeHresult(0x80040401);
inline constexpr HRESULT MAPI_E_TABLE_EMPTY = MakeHresult(0x80040402);
inline constexpr HRESULT MAPI_E_INVALID_BOOKMARK = MakeHresult(0x80040405);
inline constexpr HRESULT MAPI_E_CORRUPT_STORE = MakeHresult(0x80040600);
inline constexpr HRESULT MAPI_E_COLLISION = MakeHresult(0x80040604);
inline constexpr HRESULT MAPI_E_NOT_INITIALIZED = MakeHresult(0x80040605);
inline constexpr HRESULT MAPI_E_SUBMITTED = MakeHresult(0x80040608);
inline constexpr HRESULT MAPI_E_HAS_FOLDERS = MakeHresult(0x80040609);
inline constexpr HRESULT MAPI_E_HAS_MESSAGES = MakeHresult(0x8004060A);
inline constexpr HRESULT MAPI_E_FOLDER_CYCLE = MakeHresult(0x8004060B);
// Severity bit clear: SUCCEEDED holds, yet the call reports that some results carry errors, so
// checking FAILED alone misses it.
inline constexpr HRESULT MAPI_W_ERRORS_RETURNED = MakeHresult(0x00040380);
// Also a success-severity warning, so SUCCEEDED holds while the position has changed.
inline constexpr HRESULT MAPI_W_POSITION_CHANGED = MakeHresult(0x00040481);

// Structured storage (facility STORAGE).
inline constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHresult(0x80030001);
inline constexpr HRESULT STG_E_FILENOTFOUND = MakeHresult(0x80030002);
inline constexpr HRESULT STG_E_PATHNOTFOUND = MakeHresult(0x80030003);
inline constexpr HRESULT STG_E_TOOMANYOPENFILES = MakeHresult(0x80030004);
inline constexpr HRESULT STG_E_ACCESSDENIED = MakeHresult(0x80030005);
inline constexpr HRESULT STG_E_INVALIDHANDLE = MakeHresult(0x80030006);
inline constexpr HRESULT STG_E_INSUFFICIENTMEMORY = MakeHresult(0x80030008);
inline constexpr HRESULT STG_E_INVALIDPOINTER = MakeHresult(0x80030009);
inline constexpr HRESULT STG_E_NOMOREFILES = MakeHresult(0x80030012);
inline constexpr HRESULT STG_E_DISKISWRITEPROTECTED = MakeHresult(0x80030013);
inline constexpr HRESULT STG_E_SEEKERROR = MakeHresult(0x80030019);
inline constexpr HRESULT STG_E_WRITEFAULT = MakeHresult(0x8003001D);
inline constexpr HRESULT STG_E_READFAULT = MakeHresult(0x8003001E);
inline constexpr HRESULT STG_E_SHAREVIOLATION = MakeHresult(0x80030020);
inline constexpr HRESULT STG_E_LOCKVIOLATION = MakeHresult(0x80030021);
inline constexpr HRESULT STG_E_FILEALREADYEXISTS = MakeHresult(0x80030050);
// Same low code 0x57 as E_INVALIDARG, but with the storage facility, so code that checks only for
// E_INVALIDARG does not catch it.
inline constexpr HRESULT STG_E_INVALIDPARAMETER = MakeHresult(0x80030057);
inline constexpr HRESULT STG_E_MEDIUMFULL = MakeHresult(0x80030070);
inline constexpr HRESULT STG_E_ABNORMALAPIEXIT = MakeHresult(0x800300FA);
inline constexpr HRESULT STG_E_INVALIDHEADER = MakeHresult(0x800300FB);
inline constexpr HRESULT STG_E_INVALIDNAME = MakeHresult(0x800300FC);
inline constexpr HRESULT STG_E_UNKNOWN = MakeHresult(0x800300FD);
inline constexpr HRESULT STG_E_UNIMPLEMENTEDFUNCTION = MakeHresult(0x800300FE);
inline constexpr HRESULT STG_E_INVALIDFLAG = MakeHresult(0x800300FF);
inline constexpr HRESULT STG_E_INUSE = MakeHresult(0x80030100);
inline constexpr HRESULT STG_E_NOTCURRENT = MakeHresult(0x80030101);
inline constexpr HRESULT STG_E_REVERTED = MakeHresult(0x80030102);
inline constexpr HRESULT STG_E_CANTSAVE = MakeHresult(0x80030103);
inline constexpr HRESULT STG_E_OLDFORMAT = MakeHresult(0x80030104);
inline constexpr HRESULT STG_E_OLDDLL = MakeHresult(0x80030105);
inline constexpr HRESULT STG_E_SHAREREQUIRED = MakeHresult(0x80030106);
inline constexpr HRESULT STG_E_NOTFILEBASEDSTORAGE = MakeHresult(0x80030107);
inline constexpr HRESULT STG_E_EXTANTMARSHALLINGS = MakeHresult(0x80030108);
inline constexpr HRESULT STG_E_DOCFILECORRUPT = MakeHresult(0x80030109);
// Lies outside the 0x800300xx and 0x800301xx runs above; it is still facility 3, so a range check
// over those runs misses it.
inline constexpr HRESULT STG_E_TERMINATED = MakeHresult(0x80030202);

}  // namespace com

// Date and time pictures in the manner of GetDateFormat and GetTimeFormat.
#include <cstdio>
#include <cstring>

#include "win/registry.h"
#include "win/time.h"

namespace win {

namespace {

// en-US, the locale of this platform.
constexpr const char* kShortDate = "M/d/yyyy";
// Picture letters: d and dd for the day number, ddd and dddd for the day name, M to MMMM for the
// month, y to yyyy for the year, g for the era. Text between single quotes is copied as it stands.
constexpr const char* kLongDate = "dddd, MMMM d, yyyy";
constexpr const char* kTimeFormat = "h:mm:ss tt";
// Indexed by wDayOfWeek with Sunday as 0, the numbering FillSystemTime uses.
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
// Indexed by wMonth - 1.
constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};

// A user override from HKCU\Control Panel\International, or `fallback`.
std::string LocaleText(DWORD flags, const char* valueName, const char* fallback) {
    // With LOCALE_NOUSEROVERRIDE the registry is not read and the built-in picture is used.
    if ((flags & LOCALE_NOUSEROVERRIDE) == 0) {
        RegKey key;
        std::vector<BYTE> data;
        DWORD type = 0;
        if (key.Open(HKEY_CURRENT_USER, "Control Panel\\International") == ERROR_SUCCESS &&
            key.QueryValue(valueName, &type, &data) == ERROR_SUCCESS && type == REG_SZ &&
            !data.empty()) {
            // The REG_SZ data may or may not end in a NUL. strnlen stops at the first NUL or at
            // the end of the data.
            return std::string(reinterpret_cast<const char*>(data.data()),
                               strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
        }
    }
    // A missing key, a missing value, a type other than REG_SZ, or empty data all fall back.
    return fallback;
}

std::string Number(unsigned value, int width) {
    char text[16];
    // %0*u pads with zeros up to the width and never cuts: Number(5, 2) is "05", Number(5, 1) is
    // "5", Number(12, 1) is "12".
    std::snprintf(text, sizeof text, "%0*u", width, value);
    return text;
}

size_t RunLength(std::string_view picture, size_t pos) {
    size_t end = pos;
    // Counts how often the character at pos repeats; the result is always at least 1.
    while (end < picture.size() && picture[end] == picture[pos])
        ++end;
    return end - pos;
}

// Copies a quoted literal starting at picture[pos] == '\''; '' inside stands for one quote.
size_t CopyQuoted(std::string_view picture, size_t pos, std::string* out) {
    ++pos;
    while (pos < picture.size()) {
        if (picture[pos] == '\'') {
            if (pos + 1 < picture.size() && picture[pos + 1] == '\'') {
                *out += '\'';
                pos += 2;
                continue;
            }
            // Returns the position just after the closing quote.
            return pos + 1;
        }
        *out += picture[pos++];
    }
    // A quote that is never closed copies the rest of the picture and returns its size.
    return pos;
}

std::string FormatDatePicture(std::string_view picture, const SYSTEMTIME& st) {
    std::string out;
    for (size_t pos = 0; pos < picture.size();) {
        char c = picture[pos];
        if (c == '\'') {
            pos = CopyQuoted(picture, pos, &out);
            continue;
        }
        // A run of one letter is a single token: "dddd" is one day-name token, not four day
        // numbers.
        size_t run = RunLength(picture, pos);
        switch (c) {
            case 'd':
                // Three letters give the name cut to three characters; four or more give the whole
                // name.
                if (run <= 2)
                    out += Number(st.wDay, static_cast<int>(run));
                else
                    out += run == 3 ? std::string(kDayNames[st.wDayOfWeek], 3)
                                    : kDayNames[st.wDayOfWeek];
                break;
            case 'M':
                if (run <= 2)
                    out += Number(st.wMonth, static_cast<int>(run));
                else
                    out += run == 3 ? std::string(kMonthNames[st.wMonth - 1], 3)
                                    : kMonthNames[st.wMonth - 1];
                break;
            case 'y':
                // With 2005, y gives "5", yy gives "05", and three or more letters give "2005".
                if (run == 1)
                    out += Number(st.wYear % 100, 1);
                else if (run == 2)
                    out += Number(st.wYear % 100, 2);
                else
                    out += Number(st.wYear, 4);
                break;
            case 'g':
                // Each run of g, whatever its length, adds the era once.
                out += "A.D.";
                break;
            default:
                // Any other character, letters included, is copied as often as it repeats.
                out.append(run, c);
        }
        pos += run;
    }
    return out;
}

bool IsTimeToken(char c) {
    // Any character outside this set counts as literal text for DropTimeField.
    return c == 'h' || c == 'H' || c == 'm' || c == 's' || c == 't';
}

// Removes the tokens made of `letter` together with the literal text in front of them
// (the ":" before the seconds, the blank before "tt"), as the TIME_NO* flags ask.
std::string DropTimeField(std::string picture, char letter) {
    // After each erase the search starts again from the beginning, and the loop ends when no
    // `letter` remains.
    for (size_t pos = picture.find(letter); pos != std::string::npos; pos = picture.find(letter)) {
        size_t start = pos;
        // Walks back over literal text to the previous token. Dropping 's' from "h:mm:ss tt"
        // erases ":ss" and leaves "h:mm tt"; dropping 't' from that erases " tt".
        while (start > 0 && !IsTimeToken(picture[start - 1]))
            --start;
        picture.erase(start, pos + RunLength(picture, pos) - start);
    }
    return picture;
}

std::string FormatTimePicture(std::string_view picture, const SYSTEMTIME& st, DWORD flags) {
    // The AM and PM markers may be overridden in the registry under s1159 and s2359; they are read
    // once per call.
    std::string am = LocaleText(flags, "s1159", "AM");
    std::string pm = LocaleText(flags, "s2359", "PM");
    std::string out;
    for (size_t pos = 0; pos < picture.size();) {
        char c = picture[pos];
        if (c == '\'') {
            pos = CopyQuoted(picture, pos, &out);
            continue;
        }
        size_t run = RunLength(picture, pos);
        // One letter gives no padding; two or more pad to two digits.
        int width = run >= 2 ? 2 : 1;
        // Hours 0 and 12 show as 12, and 13 shows as 1.
        unsigned hour12 = st.wHour % 12 == 0 ? 12u : st.wHour % 12u;
        switch (c) {
            case 'h':
                out += Number(hour12, width);
                break;
            case 'H':
                out += Number(st.wHour, width);
                break;
            case 'm':
                out += Number(st.wMinute, width);
                break;
            case 's':
                out += Number(st.wSecond, width);
                break;
            case 't': {
                const std::string& marker = st.wHour < 12 ? am : pm;
                // A single t gives the marker's first character; tt or longer gives the whole
                // marker.
                out += run == 1 ? marker.substr(0, 1) : marker;
                break;
            }
            default:
                out.append(run, c);
        }
        pos += run;
    }
    return out;
}

// Copies `text` out with the Win32 size protocol; returns characters with the NUL.
int CopyOut(const std::string& text, char* buffer, int size) {
    int needed = static_cast<int>(text.size()) + 1;
    // A size of 0 only asks for the needed length, and buffer is not touched.
    if (size == 0) return needed;
    if (buffer == nullptr || size < needed) {
        SetLastError(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        return 0;
    }
    // Copies the terminating NUL as well.
    std::memcpy(buffer, text.c_str(), static_cast<size_t>(needed));
    return needed;
}

bool ValidDate(const SYSTEMTIME& st) {
    FILETIME ignored;
    // A date is valid when SystemTimeToFileTime accepts it: a year from 1601 to 30827, a real
    // calendar date and a valid time of day.
    return SystemTimeToFileTime(&st, &ignored) == TRUE;
}

}  // namespace

std::string FormatDate(DWORD flags, const SYSTEMTIME& date, const char* picture) {
    // An invalid date gives an empty string, which GetDateFormat reports as
    // ERROR_INVALID_PARAMETER.
    if (!ValidDate(date)) return {};
    SYSTEMTIME st = date;
    FILETIME ft;  // recompute the day of the week, which callers need not fill in
    SystemTimeToFileTime(&date, &ft);
    // The round trip sets wDayOfWeek, which the ddd and dddd tokens index.
    FileTimeToSystemTime(&ft, &st);
    // A picture passed in takes precedence over the flags. Otherwise DATE_LONGDATE chooses the
    // long picture and any other flags the short one, and either can be overridden in the
    // registry.
    std::string chosen = picture != nullptr ? std::string(picture)
                         : (flags & DATE_LONGDATE) != 0
                             ? LocaleText(flags, "sLongDate", kLongDate)
                             : LocaleText(flags, "sShortDate", kShortDate);
    return FormatDatePicture(chosen, st);
}

std::string FormatTime(DWORD flags, const SYSTEMTIME& time, const char* picture) {
    // Milliseconds are not checked. An hour, minute or second out of range gives an empty string.
    if (time.wHour > 23 || time.wMinute > 59 || time.wSecond > 59) return {};
    std::string chosen =
        picture != nullptr ? std::string(picture) : LocaleText(flags, "sTimeFormat", kTimeFormat);
    // TIME_NOMINUTESORSECONDS drops the seconds as well: "h:mm:ss tt" becomes "h:mm tt" and then
    // "h tt".
    if ((flags & (TIME_NOSECONDS | TIME_NOMINUTESORSECONDS)) != 0)
        chosen = DropTimeField(chosen, 's');
    if ((flags & TIME_NOMINUTESORSECONDS) != 0) chosen = DropTimeField(chosen, 'm');
    if ((flags & TIME_NOTIMEMARKER) != 0) chosen = DropTimeField(chosen, 't');
    // Turns each 'h' into 'H', so FormatTimePicture prints the 0–23 hour.
    if ((flags & TIME_FORCE24HOURFORMAT) != 0) {
        for (char& c : chosen)
            c = c == 'h' ? 'H' : c;
    }
    return FormatTimePicture(chosen, time, flags);
}

int GetDateFormat(LCID, DWORD flags, const SYSTEMTIME* date, const char* picture, char* buffer,
                  int size) {
    SYSTEMTIME now;
    // A null date means the current local date.
    if (date == nullptr) GetLocalTime(&now);
    std::string text = FormatDate(flags, date != nullptr ? *date : now, picture);
    // An empty result means the date was invalid; a negative size is refused as well.
    if (text.empty() || size < 0) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return 0;
    }
    return CopyOut(text, buffer, size);
}

int GetTimeFormat(LCID, DWORD flags, const SYSTEMTIME* time, const char* picture, char* buffer,
                  int size) {
    SYSTEMTIME now;
    // A null time means the current local time.
    if (time == nullptr) GetLocalTime(&now);
    std::string text = FormatTime(flags, time != nullptr ? *time : now, picture);
    if (size < 0) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return 0;
    }
    return CopyOut(text, buffer, size);
}

}  // namespace win

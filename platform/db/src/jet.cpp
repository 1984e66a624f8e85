/*
 * Adapts Jet-style SQL, dates and errors to SQLite. OpenJet opens the connection, registers
 * jet_now and jet_date, and in create mode makes the jet_fields table that the schema code fills.
 * Translate rewrites statement text (#date# literals, DELETE * FROM, Now()) and leaves quoted text
 * as it stands. PrepareStatement runs Translate, prepares, and refuses empty text or text after
 * the statement. ParseDate turns m/d/y or y-m-d text with an optional time into an OLE automation
 * date, and the Parse* helpers read CREATE TABLE and ALTER TABLE text into FieldDefs. ErrorFor
 * turns SQLite messages, including the jet_size, jet_range and jet_date constraint names, into
 * numbered errors.
 */
#include "db/jet.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "win/time.h"

namespace db::jet {

namespace {

// Only these four characters count as space; a form feed or vertical tab does not.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Letters, digits and underscore make up a word, so WordAt does not find DELETE inside DELETED or
// MY_DELETE.
bool IsWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Whether `text` at `at` holds `word` (any case) as a whole word.
bool WordAt(std::string_view text, size_t at, std::string_view word) {
    // Only the text is upper-cased before comparing, so `word` must be given in upper case:
    // WordAt("now()", 0, "NOW") matches, but a lower-case `word` never would.
    if (text.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    // Both ends must touch a non-word character or the edge of the text; in "NOWHERE" the match
    // for NOW fails because 'H' follows.
    bool startsWord = at == 0 || !IsWordChar(text[at - 1]);
    bool endsWord = at + word.size() == text.size() || !IsWordChar(text[at + word.size()]);
    return startsWord && endsWord;
}

size_t SkipSpace(std::string_view text, size_t at) {
    while (at < text.size() && IsSpace(text[at]))
        ++at;
    return at;
}

// now() and jet_date(text) for statements and the Date columns' triggers.
void NowFunction(sqlite3_context* context, int, sqlite3_value**) {
    // Registered without SQLITE_DETERMINISTIC in OpenJet, so every call reads the clock again.
    sqlite3_result_double(context, Now());
}

void DateFunction(sqlite3_context* context, int, sqlite3_value** args) {
    // Numbers, NULL and blobs pass through unchanged, so a date already stored as a number is kept
    // by the triggers that call jet_date.
    if (sqlite3_value_type(args[0]) != SQLITE_TEXT) {
        sqlite3_result_value(context, args[0]);
        return;
    }
    double date = 0;
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    // Text that does not parse yields NULL, and the date triggers abort the write with 'jet_date:
    // not a date' when they see that NULL.
    if (ParseDate(text ? text : "", &date))
        sqlite3_result_double(context, date);
    else
        sqlite3_result_null(context);
}

// Reads up to `count` numbers separated by `separator` from `text` at `*at`.
int ReadNumbers(std::string_view text, size_t* at, char separator, int count, int* numbers) {
    int got = 0;
    // Stops early at the first non-digit, so "1/x" with count 3 returns 1.
    while (got < count && *at < text.size() &&
           std::isdigit(static_cast<unsigned char>(text[*at]))) {
        int value = 0;
        int digits = 0;
        // Each number takes at most five digits; with "123456" the value is 12345 and *at is left
        // on the 6, so the caller sees leftover text and rejects it.
        while (*at < text.size() && std::isdigit(static_cast<unsigned char>(text[*at])) &&
               digits < 5) {
            value = value * 10 + (text[*at] - '0');
            ++*at;
            ++digits;
        }
        numbers[got++] = value;
        // The separator is consumed only while more numbers are wanted: "1/2/3/4" with count 3
        // returns 3 and leaves *at on the last '/'.
        if (got < count && *at < text.size() && text[*at] == separator)
            ++*at;
        else
            break;
    }
    // The result is how many numbers were read; *at ends after the last digit, or after a
    // separator that had no number following it.
    return got;
}

// An OLE automation date as a SQL number literal that reads back as the same double.
std::string DateLiteral(double date) {
    char text[40];
    // %.17g gives enough significant digits for any double to read back exactly.
    std::snprintf(text, sizeof text, "%.17g", date);
    std::string literal = text;
    // A whole-day value such as 45000 prints without a point and would read back as an INTEGER;
    // ".0" makes it REAL. Output with an exponent already reads as REAL.
    if (literal.find_first_of(".e") == std::string::npos) literal += ".0";
    return literal;
}

}  // namespace

// Gives the current local time as days plus a fraction for the time of day, in the same form
// ParseDate returns.
double Now() {
    win::SYSTEMTIME now{};
    win::GetLocalTime(&now);
    now.wMilliseconds = 0;  // Jet keeps whole seconds
    win::DATE date = 0;
    win::SystemTimeToVariantTime(&now, &date);
    return date;
}

bool ParseDate(std::string_view text, double* date) {
    size_t at = SkipSpace(text, 0);
    win::SYSTEMTIME st{};
    // Starts at the day zero of an OLE automation date, so text that holds only a time gives just
    // the fraction of a day: "6:00 PM" gives 0.75.
    st.wYear = 1899;
    st.wMonth = 12;
    st.wDay = 30;
    int day[3] = {};
    size_t start = at;
    int parts = ReadNumbers(text, &at, '/', 3, day);
    bool haveDate = false;
    // Slash form is month/day/year. A two-digit year is not widened, and a year below 100 is
    // rejected further down.
    if (parts == 3) {
        st.wMonth = static_cast<win::WORD>(day[0]);
        st.wDay = static_cast<win::WORD>(day[1]);
        st.wYear = static_cast<win::WORD>(day[2]);
        haveDate = true;
    } else {
        at = start;
        parts = ReadNumbers(text, &at, '-', 3, day);
        // The dash form counts only when the first number is above 31, which means year first.
        // "1-2-3" is not a date, so it is read again as a time and fails.
        if (parts == 3 && day[0] > 31) {
            st.wYear = static_cast<win::WORD>(day[0]);
            st.wMonth = static_cast<win::WORD>(day[1]);
            st.wDay = static_cast<win::WORD>(day[2]);
            haveDate = true;
        } else {
            at = start;
        }
    }
    // A 'T' between date and time, as in ISO text, is skipped only after a date.
    if (haveDate && at < text.size() && (text[at] == 'T' || text[at] == 't')) ++at;
    at = SkipSpace(text, at);
    int time[3] = {};
    int timeParts = ReadNumbers(text, &at, ':', 3, time);
    // Without a date, hours and minutes are both needed, so a lone number such as "5" never
    // parses.
    if (!haveDate && timeParts < 2) return false;
    // A date followed by a bare hour ("m/d/yyyy 5") fails; a date with no time at all stays at
    // midnight.
    if (timeParts == 1) return false;
    at = SkipSpace(text, at);
    if (timeParts >= 2 && text.size() - at >= 2) {
        char first = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at])));
        char second = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at + 1])));
        if ((first == 'A' || first == 'P') && second == 'M') {
            // With AM or PM, only hours 1 to 12 are allowed.
            if (time[0] < 1 || time[0] > 12) return false;
            // % 12 turns 12 into 0: 12 AM becomes hour 0, 12 PM becomes 0 + 12 = 12, and 3 PM
            // becomes 15.
            time[0] = time[0] % 12 + (first == 'P' ? 12 : 0);
            at = SkipSpace(text, at + 2);
        }
    }
    // Any text left over, such as a zone or a fraction of a second, rejects the whole text.
    if (at != text.size()) return false;
    if (time[0] > 23 || time[1] > 59 || time[2] > 59) return false;
    st.wHour = static_cast<win::WORD>(time[0]);
    st.wMinute = static_cast<win::WORD>(time[1]);
    st.wSecond = static_cast<win::WORD>(time[2]);
    // The day is checked only against 1 to 31. A year below 100 is refused, so two-digit years
    // never reach the conversion.
    if (st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 || st.wDay > 31 || st.wYear < 100)
        return false;
    win::DATE value = 0;
    // On failure *date is left as it was.
    if (!win::SystemTimeToVariantTime(&st, &value)) return false;
    *date = value;
    return true;
}

// Functions registered with SQLite live only on their connection, so they are registered on every
// open. The date triggers made by the schema code call jet_date and need it on whatever connection
// writes those tables.
int OpenJet(const std::string& path, Connection::Mode mode, Connection* connection) {
    int rc = connection->Open(path, mode);
    if (rc != SQLITE_OK) return rc;
    sqlite3* db = connection->handle();
    sqlite3_create_function(db, "jet_now", 0, SQLITE_UTF8, nullptr, NowFunction, nullptr, nullptr);
    sqlite3_create_function(db, "jet_date", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                            DateFunction, nullptr, nullptr);
    // Only kCreate makes jet_fields. tbl and name compare without case, so the primary key refuses
    // the same field name written in two cases.
    if (mode == Connection::Mode::kCreate) {
        rc = connection->Execute(
            "CREATE TABLE IF NOT EXISTS jet_fields(tbl TEXT NOT NULL COLLATE NOCASE, "
            "position INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT "
            "NULL, size INTEGER NOT NULL, required INTEGER NOT NULL, default_value TEXT, "
            "PRIMARY KEY(tbl, name))");
    }
    return rc;
}

std::string Translate(std::string_view sql) {
    size_t begin = SkipSpace(sql, 0);
    size_t end = sql.size();
    // Trailing spaces and semicolons are dropped, so "SELECT 1;" leaves nothing after the
    // statement for PrepareStatement to refuse.
    while (end > begin && (IsSpace(sql[end - 1]) || sql[end - 1] == ';'))
        --end;
    std::string_view text = sql.substr(begin, end - begin);
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t at = 0; at < text.size();) {
        char c = text[at];
        if (c == '\'' || c == '"') {  // a literal or a quoted name, as it stands
            size_t close = at + 1;
            while (close < text.size()) {
                // A doubled quote inside stands for one quote, so 'it''s' is copied whole. An
                // unclosed quote copies to the end of the text.
                if (text[close] == c && close + 1 < text.size() && text[close + 1] == c)
                    close += 2;
                else if (text[close] == c)
                    break;
                else
                    ++close;
            }
            size_t stop = std::min(close + 1, text.size());
            out.append(text.substr(at, stop - at));
            at = stop;
            continue;
        }
        if (c == '#') {  // a date literal; one that is not a date stays and fails to parse
            size_t close = text.find('#', at + 1);
            double date = 0;
            // "#6:00 PM#" becomes 0.75. If there is no closing '#' or the text does not parse, the
            // '#' falls through and is copied as is.
            if (close != std::string_view::npos &&
                ParseDate(text.substr(at + 1, close - at - 1), &date)) {
                out += DateLiteral(date);
                at = close + 1;
                continue;
            }
        }
        // "DELETE * FROM t" becomes "DELETE FROM t": "DELETE " is written and scanning resumes at
        // FROM. A DELETE without '*' and FROM after it is copied one character at a time.
        if (WordAt(text, at, "DELETE")) {
            size_t star = SkipSpace(text, at + 6);
            if (star < text.size() && text[star] == '*' &&
                WordAt(text, SkipSpace(text, star + 1), "FROM")) {
                out += "DELETE ";
                at = SkipSpace(text, star + 1);
                continue;
            }
        }
        // NOW followed by empty parentheses, in any case and spacing, becomes jet_now(). NOW with
        // arguments, or NOW_X (not a whole word), is left alone.
        if (WordAt(text, at, "NOW")) {
            size_t open = SkipSpace(text, at + 3);
            size_t close =
                open < text.size() && text[open] == '(' ? SkipSpace(text, open + 1) : text.size();
            if (close < text.size() && text[close] == ')') {
                out += "jet_now()";
                at = close + 1;
                continue;
            }
        }
        // Keywords are tried at every position, and WordAt's boundary checks stop a match from
        // starting partway through a word.
        out += c;
        ++at;
    }
    return out;
}

Error PrepareStatement(Connection& connection, std::string_view sql, Statement* statement) {
    std::string translated = Translate(sql);
    // Only spaces and semicolons were given.
    if (translated.empty())
        return MakeError(3129,
                         "Invalid SQL statement; expected 'DELETE', 'INSERT', 'PROCEDURE', "
                         "'SELECT', or 'UPDATE'.");
    std::string_view rest;
    // Prepare reports in `rest` whatever text follows the first statement.
    int rc = connection.Prepare(translated, statement, &rest);
    if (rc != SQLITE_OK) return ErrorFor(rc, connection);
    // A second statement is refused, and the prepared first one is replaced by an empty Statement
    // so the caller cannot run it.
    if (SkipSpace(rest, 0) < rest.size()) {
        *statement = Statement();
        return MakeError(3142, "Characters found after end of SQL statement.");
    }
    return Error();
}

namespace {

// Jet's DDL type words.
bool FieldTypeNamed(std::string_view word, FieldType* type) {
    const std::pair<const char*, FieldType> types[] = {
        {"NUMBER", FieldType::kDouble}, {"DOUBLE", FieldType::kDouble}, {"TEXT", FieldType::kText},
        {"MEMO", FieldType::kMemo},     {"DATETIME", FieldType::kDate}, {"LONG", FieldType::kLong},
        {"INTEGER", FieldType::kLong},  {"SHORT", FieldType::kInteger}, {"BYTE", FieldType::kByte},
        {"BIT", FieldType::kBoolean},
    };
    for (const auto& [name, named] : types) {
        // WordAt alone accepts "TEXT(" because '(' ends a word; the length check makes the match
        // exact.
        if (WordAt(word, 0, name) && word.size() == std::strlen(name)) {
            *type = named;
            return true;
        }
    }
    return false;
}

// Splits only on space characters, so punctuation stays with its word: "TEXT(50)" is one word.
std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> words;
    for (size_t at = 0; at < text.size();) {
        at = SkipSpace(text, at);
        size_t stop = at;
        while (stop < text.size() && !IsSpace(text[stop]))
            ++stop;
        if (stop > at) words.emplace_back(text.substr(at, stop - at));
        at = stop;
    }
    return words;
}

// "NAME TYPE" or "NAME TEXT(SIZE)", as a column of CREATE TABLE names it.
bool ParseColumn(std::string_view text, FieldDef* field) {
    std::string column(text);
    size_t open = column.find('(');
    int size = 0;
    if (open != std::string::npos) {
        size_t close = column.find(')', open);
        // The size must come last; anything other than space after ')' rejects the column.
        if (close == std::string::npos || SkipSpace(column, close + 1) != column.size())
            return false;
        const std::string digits = column.substr(open + 1, close - open - 1);
        // Only digits and spaces may stand between the parentheses: "(50)" and "( 50 )" pass, "()"
        // and "(-1)" fail.
        if (digits.empty() || digits.find_first_not_of("0123456789 ") != std::string::npos)
            return false;
        size = std::stoi(digits);
        // Dropping the size leaves "Title TEXT" for Words. "Title TEXT(50)" gives name Title,
        // kText, size 50.
        column.erase(open);
    }
    std::vector<std::string> words = Words(column);
    // Exactly two words: a name with spaces or extra modifiers such as NOT NULL rejects the
    // column.
    if (words.size() != 2 || !FieldTypeNamed(words[1], &field->type)) return false;
    // Only TEXT takes a size, so "n LONG(4)" fails.
    if (size != 0 && field->type != FieldType::kText) return false;
    field->name = words[0];
    field->size = size;
    return true;
}

}  // namespace

bool ParseAddColumn(std::string_view sql, std::string* table, FieldDef* field) {
    std::vector<std::string> words = Words(Translate(sql));
    auto is = [&words](size_t i, std::string_view word) {
        return i < words.size() && WordAt(words[i], 0, word) && words[i].size() == word.size();
    };
    // Needs exactly "ALTER TABLE t ADD COLUMN c TYPE". No size is read, so "TEXT(50)" fails the
    // type lookup, although table and name have already been written.
    if (words.size() != 7 || !is(0, "ALTER") || !is(1, "TABLE") || !is(3, "ADD") ||
        !is(4, "COLUMN"))
        return false;
    *table = words[2];
    field->name = words[5];
    return FieldTypeNamed(words[6], &field->type);
}

bool ParseAlterColumn(std::string_view sql, std::string* table, FieldDef* field) {
    const std::string text = Translate(sql);
    std::vector<std::string> words = Words(text);
    auto is = [&words](size_t i, std::string_view word) {
        return i < words.size() && WordAt(words[i], 0, word) && words[i].size() == word.size();
    };
    // At least seven words, because a sized type written as "TEXT (50)" takes two.
    if (words.size() < 7 || !is(0, "ALTER") || !is(1, "TABLE") || !is(3, "ALTER") ||
        !is(4, "COLUMN"))
        return false;
    // The column is what follows the fifth word: "c TYPE" or "c TEXT(255)".
    size_t at = 0;
    // Finds each of the first five words in the text itself rather than rejoining words, so the
    // column part, spacing included, reaches ParseColumn unchanged.
    for (int word = 0; word < 5; ++word)
        at = text.find(words[static_cast<size_t>(word)], SkipSpace(text, at)) +
             words[static_cast<size_t>(word)].size();
    *table = words[2];
    return ParseColumn(std::string_view(text).substr(at), field);
}

bool IsCreateTable(std::string_view sql) {
    const std::string text = Translate(sql);
    const size_t at = SkipSpace(text, 0);
    return WordAt(text, at, "CREATE") && WordAt(text, SkipSpace(text, at + 6), "TABLE");
}

bool ParseCreateTable(std::string_view sql, std::string* table, std::vector<FieldDef>* fields) {
    if (!IsCreateTable(sql)) return false;
    const std::string text = Translate(sql);
    // Skips the six letters of CREATE and the five of TABLE, which IsCreateTable has just
    // confirmed.
    size_t at = SkipSpace(text, SkipSpace(text, 0) + 6);
    at = SkipSpace(text, at + 5);
    const size_t open = text.find('(', at);
    // The last ')' closes the column list, and only space may follow it.
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open ||
        SkipSpace(text, close + 1) != text.size())
        return false;
    // Exactly one word must stand between TABLE and '(': "CREATE TABLE t (a LONG)" names t.
    std::vector<std::string> name = Words(std::string_view(text).substr(at, open - at));
    if (name.size() != 1) return false;
    *table = name[0];
    fields->clear();
    const std::string_view columns = std::string_view(text).substr(open + 1, close - open - 1);
    // "<=" makes the part after the last comma get parsed too. An empty part, as from a trailing
    // comma or "()", fails ParseColumn.
    for (size_t start = 0; start <= columns.size();) {
        // A column's size is in parentheses; columns are separated by commas outside them.
        size_t end = start;
        // depth keeps a comma inside a size's parentheses from ending the column.
        for (int depth = 0; end < columns.size() && (depth > 0 || columns[end] != ','); ++end)
            depth += columns[end] == '(' ? 1 : columns[end] == ')' ? -1 : 0;
        if (!ParseColumn(columns.substr(start, end - start), &fields->emplace_back())) return false;
        start = end + 1;
    }
    return !fields->empty();
}

bool SameName(std::string_view a, std::string_view b) {
    // Compares byte by byte after tolower, so only single-byte letters match across case.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

Error MakeError(long number, std::string description) {
    return Error{number, std::move(description)};
}

Error TableNotFound(const std::string& table) {
    return MakeError(3078,
                     "The Microsoft Jet database engine cannot find the input table or query '" +
                         table + "'.");
}

// The first phrase found in SQLite's message decides the error, in this order, and rc is consulted
// only after every phrase has failed to match.
Error ErrorFor(int rc, const Connection& connection) {
    std::string message = connection.LastError();
    auto after = [&message](const char* prefix) {
        size_t at = message.find(prefix);
        // Returns the message after the first occurrence of `prefix`, or an empty string if it is
        // not there.
        return at == std::string::npos ? std::string() : message.substr(at + std::strlen(prefix));
    };
    if (message.find("no such table") != std::string::npos)
        return TableNotFound(after("no such table: "));
    if (message.find("no such column") != std::string::npos)
        return MakeError(3061, "Too few parameters. Expected 1.");
    if (message.find("already exists") != std::string::npos)
        return MakeError(3010, "Table '" + after("table ").substr(0, after("table ").find(' ')) +
                                   "' already exists.");
    if (message.find("duplicate column") != std::string::npos)
        return MakeError(3191, "Cannot define field more than once.");
    // jet_size and jet_range are CHECK constraint names that SQLite puts in its failure message;
    // jet_date comes from the date triggers' RAISE text.
    if (message.find("jet_size") != std::string::npos)
        return MakeError(3163,
                         "The field is too small to accept the amount of data you attempted to "
                         "add. Try inserting or pasting less data.");
    if (message.find("jet_range") != std::string::npos)
        return MakeError(3349, "Numeric field overflow.");
    if (message.find("jet_date") != std::string::npos)
        return MakeError(3464, "Data type mismatch in criteria expression.");
    // "NOT NULL constraint failed: t.c" yields "t.c". The required triggers raise the same
    // wording, so added columns report alike.
    if (message.find("NOT NULL") != std::string::npos)
        return MakeError(3314, "You must enter a value in the '" + after(": ") + "' field.");
    if (message.find("UNIQUE") != std::string::npos)
        return MakeError(3022,
                         "The changes you requested to the table were not successful "
                         "because they would create duplicate values.");
    if (message.find("syntax error") != std::string::npos ||
        message.find("incomplete input") != std::string::npos ||
        message.find("unrecognized token") != std::string::npos)
        return MakeError(3075, "Syntax error in query expression.");
    if (rc == SQLITE_CANTOPEN) return MakeError(3024, "Could not find file.");
    // Any other failure keeps SQLite's own message after the fixed text.
    return MakeError(3146, "ODBC--call failed. " + message);
}

}  // namespace db::jet

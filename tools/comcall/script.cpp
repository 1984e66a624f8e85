/*
 * Turns the command-line script into Statement values: the text is split at semicolons outside
 * quoted strings, blank pieces are dropped, and each piece is read by its own Parser. The Parser
 * reads a dotted member path whose segments may take parenthesized arguments, then an optional "=
 * value", and must then reach the end of the piece. Arguments are literals (numbers, strings,
 * true, false, nothing), left-out positions, or further paths. The first error stops parsing and
 * is reported with its piece and column.
 */
#include "script.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace comcall {

namespace {

// A recursive-descent reader over one statement's text.
class Parser {
  public:
    explicit Parser(const std::string& text) : text_(text) {}

    bool Statement(comcall::Statement* statement) {
        // The text is trimmed of spaces and tabs and kept for messages. A left-out value after
        // "=", as in "X =", is refused.
        statement->text = Trimmed();
        if (!Path(&statement->path)) return false;
        Skip();
        if (Accept('=')) {
            Argument value;
            if (!Arg(&value) || value.kind == Argument::Kind::kMissing)
                return Fail("a value after \"=\"");
            statement->assigned = std::move(value);
        }
        Skip();
        // Anything after the statement fails at its column: in "A)" the error points at column 2.
        return at_ == text_.size() || Fail("the end of the statement");
    }
    const std::string& error() const { return error_; }

  private:
    std::string Trimmed() const {
        size_t first = text_.find_first_not_of(" \t");
        size_t last = text_.find_last_not_of(" \t");
        return first == std::string::npos ? "" : text_.substr(first, last - first + 1);
    }
    void Skip() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])))
            ++at_;
    }
    bool Accept(char c) {
        Skip();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Only the first failure is kept, so outer rules that fail as a result do not overwrite it;
    // columns count from 1 within the piece.
    bool Fail(const std::string& expected) {
        if (error_.empty())
            error_ = "expected " + expected + " at column " + std::to_string(at_ + 1);
        return false;
    }
    bool Name(std::string* name) {
        Skip();
        size_t start = at_;
        while (at_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_'))
            ++at_;
        // A name holds only letters, digits and '_', and may not start with a digit, so "9x" fails
        // as a member name.
        if (at_ == start || std::isdigit(static_cast<unsigned char>(text_[start])))
            return Fail("a member name");
        *name = text_.substr(start, at_ - start);
        return true;
    }
    bool Path(std::vector<Segment>* path) {
        do {
            Segment segment;
            if (!Name(&segment.name)) return false;
            // A segment without "(" gets no arguments, and "()" gives an empty list.
            if (Accept('(') && !Arguments(&segment.arguments)) return false;
            path->push_back(std::move(segment));
        } while (Accept('.'));
        return true;
    }
    bool Arguments(std::vector<Argument>* arguments) {
        if (Accept(')')) return true;
        do {
            Argument argument;
            if (!Arg(&argument)) return false;
            arguments->push_back(std::move(argument));
        } while (Accept(','));
        return Accept(')') || Fail("\",\" or \")\"");
    }
    bool Arg(Argument* argument) {
        Skip();
        // An empty position (the end, "," or ")") succeeds without setting argument, which stays
        // as constructed; that is how f(, 2) leaves its first argument out.
        if (at_ >= text_.size() || text_[at_] == ',' || text_[at_] == ')') return true;  // left out
        char c = text_[at_];
        if (c == '"') return String(argument);
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+')
            return Number(argument);
        // true, false and nothing are words, not members. Any other name rewinds to mark, so Path
        // reads it again with its arguments and dots.
        size_t mark = at_;
        std::string word;
        if (!Name(&word)) return false;
        if (word == "true" || word == "false" || word == "nothing") {
            argument->kind = Argument::Kind::kValue;
            argument->value = word == "nothing"
                                  ? com::Variant(static_cast<com::IDispatch*>(nullptr))
                                  : com::Variant(word == "true");
            return true;
        }
        at_ = mark;
        argument->kind = Argument::Kind::kPath;
        return Path(&argument->path);
    }
    bool String(Argument* argument) {
        std::string value;
        for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
            // A backslash takes the next character as it is: "a\"b" gives a"b, and "\n" gives n.
            if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
            value += text_[at_];
        }
        if (at_ >= text_.size()) return Fail("the closing quote");
        ++at_;
        argument->kind = Argument::Kind::kValue;
        argument->value = com::Variant(value.c_str());
        return true;
    }
    bool Number(Argument* argument) {
        const char* start = text_.c_str() + at_;
        char* end = nullptr;
        errno = 0;
        // Base 0 reads a 0x prefix as hex and a leading 0 as octal.
        long long integer = std::strtoll(start, &end, 0);
        // strtoll stops at '.' or an exponent, so "1.5" and "1e3" go to strtod as reals.
        bool fraction = *end == '.' || *end == 'e' || *end == 'E';
        // Values from INT32_MIN to UINT32_MAX become a 32-bit LONG by their bits: 0xFFFFFFFF
        // becomes -1 and -5 stays -5. Larger values fall through to a double.
        if (!fraction && end != start && errno == 0 && integer >= INT32_MIN &&
            integer <= static_cast<long long>(UINT32_MAX)) {
            // 0x8214001F and friends are tags: keep their bits.
            argument->value =
                com::Variant(static_cast<com::LONG>(static_cast<std::uint32_t>(integer)));
        } else {
            double real = std::strtod(start, &end);
            if (end == start) return Fail("a number");
            argument->value = com::Variant(real);
        }
        argument->kind = Argument::Kind::kValue;
        // at_ moves past exactly the characters the chosen conversion used.
        at_ += static_cast<size_t>(end - start);
        return true;
    }

    // A reference: the text must outlive the Parser, as each piece in ParseScript does.
    const std::string& text_;
    size_t at_ = 0;
    std::string error_;
};

// The text split at ";" outside strings.
std::vector<std::string> SplitStatements(const std::string& text) {
    // A backslash inside quotes copies itself and the next character, so \" does not end the
    // string: Set("a;b\"c;d") stays one piece.
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted && c == '\\' && i + 1 < text.size()) {
            parts.back() += c;
            parts.back() += text[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (c == ';' && !quoted)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

}  // namespace

bool ParseScript(const std::string& text, std::vector<Statement>* statements, std::string* error) {
    for (const std::string& part : SplitStatements(text)) {
        // Blank pieces, as after a trailing ";", are skipped.
        if (part.find_first_not_of(" \t\n") == std::string::npos) continue;
        Parser parser(part);
        Statement statement;
        if (!parser.Statement(&statement)) {
            *error = "\"" + part + "\": " + parser.error();
            return false;
        }
        statements->push_back(std::move(statement));
    }
    return true;
}

}  // namespace comcall

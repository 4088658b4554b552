// The message compiler: turns a message source into a C++ table and a header of message ids.
//
//   DravikMessageCompiler <source> <table.cpp> <ids.h> <table name> [--unregistered]
//
// A message source holds comment lines (starting with ';'), blank lines and messages. A message is a header
// line of keyword=value pairs, its text lines, and a line holding only ".":
//
//   MessageId=0xE1040049 Severity=Error SymbolicName=MSG_LOG_OPEN_FAILED
//   Unable to open log file '%1' due to error '%2'.
//   .
//
// MessageId is the whole 32-bit id (severity, customer bit, facility, code); Severity (Success, Informational,
// Warning, Error), when given, must agree with the id's severity bits; SymbolicName names the id in the header.
// Every text line ends with a line break ("\r\n") in the table, as message texts do; "%0" at the end of the text
// leaves the last one out. The table is registered for the image that links it, unless --unregistered.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// One message of the source. The line is that of its header, kept so that errors found after
// reading, such as duplicates, can still point at it.
struct Message
{
    std::uint32_t id = 0;
    // Empty when the header gives no SymbolicName; the message then gets a row in the table but no
    // constant in the header.
    std::string symbol;
    std::string text;
    int line = 0;
};

bool Fail(const std::string& file, int line, const std::string& what)
{
    std::cerr << file << ':' << line << ": error: " << what << '\n';
    return false;
}

// Accepts ASCII letters, digits and underscores with no digit first, because the name is pasted
// into the generated C++. The casts matter: isdigit and isalnum are undefined for negative values,
// which a plain char can hold.
bool IsIdentifier(const std::string& name)
{
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Leaves the value untouched on failure. Base 0 lets the prefix choose the base: "0x10" gives 16,
// "010" gives 8 and "10" gives 10.
bool ParseNumber(const std::string& text, std::uint32_t& value)
{
    if (text.empty())
        return false;
    size_t used = 0;
    unsigned long long parsed = 0;
    try
    {
        parsed = std::stoull(text, &used, 0);
    }
    catch (const std::exception&)
    {
        return false;
    }
    // stoull stops at the first character it cannot use, so "12x" is caught by the count of used
    // characters. The range check also catches "-1", which stoull wraps to the largest 64-bit
    // number.
    if (used != text.size() || parsed > 0xFFFFFFFFull)
        return false;
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Splits the line at white space, so a value cannot contain a space. The pairs may come in any
// order, keywords are matched without regard to case, and when one is repeated the last wins. The
// id is the only part that must be present.
bool ParseHeader(const std::string& file, int lineNumber, const std::string& line, Message& message)
{
    // The numbers are the values of the top two bits of an id.
    static const std::map<std::string, std::uint32_t> severities = {
        {"success", 0}, {"informational", 1}, {"warning", 2}, {"error", 3}};
    std::istringstream words(line);
    std::string word;
    bool haveId = false;
    // Minus one means that no severity was given, since 0 is already Success.
    int severity = -1;
    while (words >> word)
    {
        const size_t equals = word.find('=');
        if (equals == std::string::npos)
            return Fail(file, lineNumber, "expected keyword=value, found '" + word + "'");
        const std::string keyword = Lower(word.substr(0, equals));
        const std::string value = word.substr(equals + 1);
        if (keyword == "messageid")
        {
            if (!ParseNumber(value, message.id))
                return Fail(file, lineNumber, "bad message id '" + value + "'");
            haveId = true;
        }
        else if (keyword == "severity")
        {
            const auto found = severities.find(Lower(value));
            if (found == severities.end())
                return Fail(file, lineNumber, "unknown severity '" + value + "'");
            severity = static_cast<int>(found->second);
        }
        else if (keyword == "symbolicname")
        {
            if (!IsIdentifier(value))
                return Fail(file, lineNumber, "bad symbolic name '" + value + "'");
            message.symbol = value;
        }
        else
        {
            return Fail(file, lineNumber, "unknown keyword '" + keyword + "'");
        }
    }
    if (!haveId)
        return Fail(file, lineNumber, "message without MessageId");
    // Checked after the loop because Severity may stand before MessageId. For 0xE1040049 the shift
    // by 30 leaves 3, so only Error agrees with it.
    if (severity >= 0 && static_cast<std::uint32_t>(severity) != message.id >> 30)
        return Fail(file, lineNumber, "Severity does not match the severity bits of the id");
    return true;
}

// Reads line by line in two states: outside a message it looks for a header, inside one it
// collects text until the closing dot. Duplicates are looked for once the whole file is read. On
// success the messages are in order of id; on failure the list may hold part of the file.
bool Parse(const std::string& file, std::vector<Message>& messages)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return Fail(file, 0, "cannot open the message source");
    std::string line;
    int lineNumber = 0;
    // Points to the message whose text is being read, or is null between messages. It points into
    // the vector, which is sound because nothing is added while it is set; a push_back at that
    // time could move the elements.
    Message* open = nullptr;
    while (std::getline(in, line))
    {
        ++lineNumber;
        // Lets sources with either kind of line end through. A carriage return left here would
        // keep the closing line from equalling "." and would count as a control character in the
        // text.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (open != nullptr)
        {
            // Only a line that is exactly a dot ends the text. Blank lines and lines starting with
            // ';' are part of the text here, not skipped as they are between messages.
            if (line == ".")
            {
                open = nullptr;
                continue;
            }
            for (char c : line)
            {
                // Without the cast, bytes of UTF-8 sequences could be negative and would be
                // rejected as control characters.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                    return Fail(file, lineNumber, "control character in message text");
            }
            open->text += line + "\r\n";
            continue;
        }
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == ';')
            continue;
        Message message;
        message.line = lineNumber;
        if (!ParseHeader(file, lineNumber, line, message))
            return false;
        messages.push_back(message);
        open = &messages.back();
    }
    // The file ended inside a message. The error names the header's line, as the place of the
    // forgotten dot is not known.
    if (open != nullptr)
        return Fail(file, open->line, "message text not ended by a line holding only '.'");
    std::set<std::uint32_t> ids;
    std::set<std::string> symbols;
    for (const Message& message : messages)
    {
        // Done before sorting, so the messages are still in file order and the error falls on the
        // later of two equal ones.
        if (!ids.insert(message.id).second)
            return Fail(file, message.line, "duplicate message id");
        if (!message.symbol.empty() && !symbols.insert(message.symbol).second)
            return Fail(file, message.line, "duplicate symbolic name '" + message.symbol + "'");
    }
    // The ids are unique by now, so the order is fully determined and the same messages give the
    // same table wherever they stand in the source.
    std::sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) { return a.id < b.id; });
    return true;
}

// A UTF-16 literal of the text; the source text is UTF-8, which the compiler converts.
std::string Literal(const std::string& text)
{
    std::string out = "u\"";
    for (char c : text)
    {
        switch (c)
        {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '?':
            // Keeps "??" sequences from reading as anything but text.
            out += "\\?";
            break;
        default:
            out += c;
            break;
        }
    }
    return out + "\"";
}

// Ten characters for the prefix and eight digits, the suffix and the terminator make 12, which
// fits in the buffer. An id of 0x49 becomes 0x00000049u.
std::string Hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08Xu", value);
    return text;
}

// Leaves a file with the right content alone, so its modification time stays and a build does not
// recompile what depends on it. The inner block closes the input before the same path is opened
// for writing.
bool WriteIfChanged(const std::string& path, const std::string& content)
{
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream old;
        old << in.rdbuf();
        // The stream's state is tested too, so that a missing file is not taken for an existing
        // one with empty content.
        if (in && old.str() == content)
            return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a write that fails only then, on a full disk for instance, is
    // seen by the check that follows.
    out.close();
    if (!out)
        return Fail(path, 0, "cannot write the output");
    return true;
}
}

int main(int argc, char** argv)
{
    // The option counts only as the fifth argument. Six entries in argv with anything else in that
    // place lead to the usage text and exit code 2.
    const bool unregistered = argc == 6 && std::string(argv[5]) == "--unregistered";
    if (argc != 5 && !unregistered)
    {
        std::cerr << "usage: " << argv[0] << " <source> <table.cpp> <ids.h> <table name> [--unregistered]\n";
        return 2;
    }
    const std::string source = argv[1];
    const std::string tableName = argv[4];
    // The name becomes part of a C++ identifier. The comma operator drops Fail's result and
    // returns 1.
    if (!IsIdentifier(tableName))
        return Fail(source, 0, "bad table name '" + tableName + "'"), 1;
    std::vector<Message> messages;
    if (!Parse(source, messages))
        return 1;

    const std::string table = "DravikMessages_" + tableName;
    std::ostringstream cpp;
    cpp << "// Generated by the message compiler from " << source << "; edit the message source instead.\n"
        << "#include \"Win32/Message.h\"\n\nnamespace\n{\nconst DRAVIK_MESSAGE_ENTRY Entries[] = {\n";
    for (const Message& message : messages)
        cpp << "    {" << Hex(message.id) << ", " << Literal(message.text) << "},\n";
    // C++ allows no array without elements, so an empty source gets one filler row. The count
    // written below is still 0.
    if (messages.empty())
        cpp << "    {0, nullptr},\n";
    // The extern declaration comes first because a const object at namespace scope is otherwise
    // visible only within its own source file.
    cpp << "};\n}\n\nextern const DRAVIK_MESSAGE_TABLE " << table << ";\nconst DRAVIK_MESSAGE_TABLE " << table
        << " = {Entries, " << messages.size() << "};\n";
    // The generated object registers the table when the image's static objects are constructed and
    // takes it back when they are destroyed.
    if (!unregistered)
    {
        cpp << "\nnamespace\n{\nstruct Registration\n{\n    Registration()\n    {\n"
            << "        DravikRegisterMessageTable(&" << table << ");\n    }\n    ~Registration()\n    {\n"
            << "        DravikUnregisterMessageTable(&" << table << ");\n    }\n} registration;\n}\n";
    }

    std::ostringstream h;
    h << "#pragma once\n// Generated by the message compiler from " << source
      << "; edit the message source instead.\n#include \"Win32/Message.h\"\n\n";
    for (const Message& message : messages)
    {
        if (!message.symbol.empty())
            h << "inline constexpr DWORD " << message.symbol << " = " << Hex(message.id) << ";\n";
    }
    h << "\nextern const DRAVIK_MESSAGE_TABLE " << table << ";\n";
    if (!unregistered)
    {
        h << "// Every user of these ids refers to the table, so the linker keeps it in the image that uses them.\n"
          << "[[gnu::used]] static const DRAVIK_MESSAGE_TABLE* const " << table << "_Link = &" << table << ";\n";
    }
    // The header is written only after the table has succeeded.
    if (!WriteIfChanged(argv[2], cpp.str()) || !WriteIfChanged(argv[3], h.str()))
        return 1;
    return 0;
}

/*
 * Formats messages the way FormatMessage does and answers the module handle lookups that go with
 * it. FindTemplate picks the text from the caller's string, from a table registered for a loaded
 * image or from the system table; Formatter expands it to UTF-16, and Store hands the result over
 * in the caller's buffer or a new one. The narrow call converts its source to UTF-16 first and the
 * result to UTF-8 last. A module handle is the image's base address, computed by ImageBase both
 * for handles and for registered tables, which is how the two are matched.
 */
#include "Win32/Message.h"

#include "Win32/Errors.h"
#include "Win32/Text.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <link.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

extern const DRAVIK_MESSAGE_TABLE DravikMessages_System;
extern const DRAVIK_MESSAGE_TABLE DravikMessages_Ntdll;

namespace
{
// The highest insert number two digits can give; it also sizes the per-insert arrays.
constexpr DWORD kMaxInsert = 99;

// ---------------------------------------------------------------------------------------------------------------
// Loaded images and the message tables registered for them.

struct Image
{
    ULONG_PTR base = 0;
    std::string path;
};

// Finds the loaded image that holds an address (or, with a null address, the program itself). An image's base is
// the start of its first loaded segment, which is what a module handle is on Windows.
struct ImageSearch
{
    ULONG_PTR address = 0;
    // When set, the address is not looked at and the first image listed is taken.
    bool program = false;
    bool found = false;
    Image image;
};

ULONG_PTR ImageBase(const dl_phdr_info* info)
{
    // All bits set means no loadable segment has been seen yet; if it is still so after the loop,
    // the answer is 0.
    ULONG_PTR lowest = ~ULONG_PTR{0};
    for (int i = 0; i < info->dlpi_phnum; ++i)
    {
        if (info->dlpi_phdr[i].p_type == PT_LOAD)
            lowest = std::min<ULONG_PTR>(lowest, info->dlpi_phdr[i].p_vaddr);
    }
    if (lowest == ~ULONG_PTR{0})
        return 0;
    const ULONG_PTR page = static_cast<ULONG_PTR>(sysconf(_SC_PAGESIZE));
    // Rounds down to a page boundary: a load address of 0x7f0000000000 and a lowest segment at
    // 0x1234 give 0x7f0000001000 with 4096-byte pages.
    return (info->dlpi_addr + lowest) & ~(page - 1);
}

std::string ProgramPath()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// A module's name compared without folder, extension and "lib" prefix, without regard to case.
std::string ModuleStem(std::string name)
{
    // "/usr/lib/libFoo.so.1" becomes "libFoo.so.1", then "libfoo.so.1", "libfoo" and at last
    // "foo", so it compares equal to "FOO.DLL".
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t so = name.find(".so");
    // Accepts ".so" at the end or before a version suffix such as ".so.1".
    if (so != std::string::npos && (so + 3 == name.size() || name[so + 3] == '.'))
        name.erase(so);
    for (const char* extension : {".dll", ".exe"})
    {
        const size_t length = std::strlen(extension);
        if (name.size() > length && name.compare(name.size() - length, length, extension) == 0)
            name.erase(name.size() - length);
    }
    // A module called just "lib" keeps its name instead of ending up empty.
    if (name.size() > 3 && name.compare(0, 3, "lib") == 0)
        name.erase(0, 3);
    return name;
}

int FindImageCallback(dl_phdr_info* info, size_t, void* data)
{
    auto* search = static_cast<ImageSearch*>(data);
    bool match = search->program;
    for (int i = 0; !match && i < info->dlpi_phnum; ++i)
    {
        const auto& ph = info->dlpi_phdr[i];
        const ULONG_PTR start = info->dlpi_addr + ph.p_vaddr;
        // The range is half-open and uses the size in memory, not in the file, so zero-initialized
        // data counts as part of the image.
        match = ph.p_type == PT_LOAD && search->address >= start && search->address < start + ph.p_memsz;
    }
    if (!match)
        return 0;
    search->found = true;
    search->image.base = ImageBase(info);
    // The program is the first image the loader lists, and the only one it lists without a name.
    search->image.path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : ProgramPath();
    // A non-zero result ends dl_iterate_phdr's walk, so the first match stands.
    return 1;
}

bool FindImage(const void* address, Image& image)
{
    ImageSearch search;
    search.address = reinterpret_cast<ULONG_PTR>(address);
    // Null selects the program, so a caller for whom null is an error has to test for it
    // beforehand.
    search.program = address == nullptr;
    dl_iterate_phdr(FindImageCallback, &search);
    image = search.image;
    return search.found;
}

// The program's image never moves, so its base is looked up once.
ULONG_PTR ProgramBase()
{
    static const ULONG_PTR base = [] {
        Image program;
        return FindImage(nullptr, program) ? program.base : ULONG_PTR{0};
    }();
    return base;
}

// Pairs a table with the base of the image that contains it. The table is not copied and must stay
// in place while registered.
struct RegisteredTable
{
    const DRAVIK_MESSAGE_TABLE* table;
    ULONG_PTR base;
};

struct TableRegistry
{
    std::mutex lock;
    std::vector<RegisteredTable> tables;
};

// Never destroyed: a shared library the program links is finalised after the program's own objects, and its
// table leaves the registry then.
TableRegistry& Registry()
{
    static TableRegistry* const registry = new TableRegistry;
    return *registry;
}

// The NTDLL pseudo-module is the address of its table: it is no image, so it never meets an image's base.
HMODULE NtdllModule()
{
    return reinterpret_cast<HMODULE>(const_cast<DRAVIK_MESSAGE_TABLE*>(&DravikMessages_Ntdll));
}

// A binary search: the entries must be sorted by ascending Id. Null means the id is not in the
// table.
LPCWSTR FindInTable(const DRAVIK_MESSAGE_TABLE& table, DWORD id)
{
    const DRAVIK_MESSAGE_ENTRY* end = table.Entries + table.Count;
    const DRAVIK_MESSAGE_ENTRY* entry = std::lower_bound(
        table.Entries, end, id, [](const DRAVIK_MESSAGE_ENTRY& e, DWORD value) { return e.Id < value; });
    return entry != end && entry->Id == id ? entry->Text : nullptr;
}

// NoTable is kept apart from NotFound because FindTemplate gives the two different error codes.
enum class Lookup
{
    Found,
    NoTable,
    NotFound,
};

Lookup FindInModule(HMODULE module, DWORD id, LPCWSTR& text)
{
    if (module == NtdllModule())
    {
        text = FindInTable(DravikMessages_Ntdll, id);
        return text ? Lookup::Found : Lookup::NotFound;
    }
    // A null module means the program, as with GetModuleHandleW.
    const ULONG_PTR base = module != nullptr ? reinterpret_cast<ULONG_PTR>(module) : ProgramBase();
    TableRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    bool anyTable = false;
    for (const RegisteredTable& entry : registry.tables)
    {
        if (entry.base != base)
            continue;
        anyTable = true;
        // An image may have several tables, so a miss in one goes on to the next in order of
        // registration. The text returned points into the table.
        if ((text = FindInTable(*entry.table, id)) != nullptr)
            return Lookup::Found;
    }
    return anyTable ? Lookup::NotFound : Lookup::NoTable;
}

// ---------------------------------------------------------------------------------------------------------------
// Insert arguments.

enum class ArgumentKind
{
    Int32,
    Int64,
    Pointer,
};

struct InsertFormat
{
    bool left = false;      // '-'
    bool plus = false;      // '+'
    bool space = false;     // ' '
    bool alternate = false; // '#'
    bool zero = false;      // '0'
    // -1 means not given. That differs from a precision of 0, which prints no digits for a zero
    // and no characters of a string.
    int width = -1;
    int precision = -1;
    enum class Size
    {
        Default,
        Short,
        Long,
        Wide,
        Int64,
    } size = Size::Default;
    // An insert without a format, such as "%1", is a string.
    char conversion = 's';
};

ArgumentKind KindOf(const InsertFormat& format)
{
    switch (format.conversion)
    {
    case 's':
    case 'S':
        return ArgumentKind::Pointer;
    default:
        // Characters and short integers are promoted to int when passed as variable arguments, so
        // they are read as 32 bits too.
        return format.size == InsertFormat::Size::Int64 ? ArgumentKind::Int64 : ArgumentKind::Int32;
    }
}

// Parses the printf part of "%n!fmt!" (between the exclamation marks).
bool ParseInsertFormat(std::u16string_view text, InsertFormat& format)
{
    // Flags may come in any order and may repeat. A leading '0' is taken here, so "08x" yields the
    // zero flag and a width of 8.
    size_t i = 0;
    for (; i < text.size(); ++i)
    {
        bool* flag = nullptr;
        switch (text[i])
        {
        case u'-':
            flag = &format.left;
            break;
        case u'+':
            flag = &format.plus;
            break;
        case u' ':
            flag = &format.space;
            break;
        case u'#':
            flag = &format.alternate;
            break;
        case u'0':
            flag = &format.zero;
            break;
        }
        if (flag == nullptr)
            break;
        *flag = true;
    }
    // Leaves the value alone when no digit follows. It stops after five significant digits: for
    // "123456d" it reads 12345, and the remaining '6' then makes the format invalid.
    auto number = [&](int& value) {
        if (i >= text.size() || text[i] < u'0' || text[i] > u'9')
            return;
        value = 0;
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9' && value < 10000)
            value = value * 10 + (text[i++] - u'0');
    };
    number(format.width);
    if (i < text.size() && text[i] == u'.')
    {
        ++i;
        // A '.' without digits counts as precision 0, as in printf.
        format.precision = 0;
        number(format.precision);
    }
    const std::u16string_view rest = text.substr(i);
    auto take = [&](std::u16string_view prefix, InsertFormat::Size size) {
        if (rest.substr(0, prefix.size()) != prefix)
            return false;
        i += prefix.size();
        format.size = size;
        return true;
    };
    // The chain ends at the first prefix that fits. "ll" has to be tried before "l", or "lld"
    // would leave "ld" behind and be rejected.
    take(u"I64", InsertFormat::Size::Int64) || take(u"ll", InsertFormat::Size::Int64) ||
        take(u"I32", InsertFormat::Size::Long) || take(u"h", InsertFormat::Size::Short) ||
        take(u"l", InsertFormat::Size::Long) || take(u"w", InsertFormat::Size::Wide);
    // Exactly one character, the conversion, must be left. This also rejects an empty format and a
    // '*' width: "*d" still has two characters here.
    if (i + 1 != text.size())
        return false;
    const WCHAR c = text[i];
    if (std::u16string_view(u"cCdiuxXosS").find(c) == std::u16string_view::npos)
        return false;
    format.conversion = static_cast<char>(c);
    return true;
}

// The argument kinds of a template by insert number, as far as its highest insert.
struct InsertKinds
{
    // Set only below count; the rest is uninitialized.
    ArgumentKind kinds[kMaxInsert];
    DWORD count = 0;
};

// The arguments of one call, either an array of DWORD_PTR values or a va_list. A va_list can only be read in
// order and by type, so its values are read once, in insert order, with the types the template gives them.
class Arguments
{
public:
    Arguments(bool isArray, va_list* list) : m_isArray(isArray), m_list(list)
    {
    }

    bool Prepare(const InsertKinds& inserts)
    {
        // Without arguments a template is acceptable only if it has no inserts.
        if (m_list == nullptr)
            return inserts.count == 0;
        // An array can be read at any index, so nothing is fetched in advance.
        if (m_isArray)
            return true;
        va_list copy;
        // Reads from a copy, so the caller's va_list is not advanced.
        va_copy(copy, *m_list);
        for (DWORD i = 0; i < inserts.count; ++i)
        {
            switch (inserts.kinds[i])
            {
            case ArgumentKind::Int32:
                // Passes through UINT to avoid sign extension: -1 is stored as 0xFFFFFFFF, and
                // AppendNumber restores the sign if the conversion is signed.
                m_values[i] = static_cast<ULONG64>(static_cast<UINT>(va_arg(copy, int)));
                break;
            case ArgumentKind::Int64:
                m_values[i] = va_arg(copy, ULONG64);
                break;
            case ArgumentKind::Pointer:
                m_values[i] = reinterpret_cast<ULONG_PTR>(va_arg(copy, void*));
                break;
            }
        }
        va_end(copy);
        return true;
    }

    ULONG64 Get(DWORD insert) const
    {
        // In array mode the pointer is really the array of pointer-sized values. Inserts count
        // from 1, so "%1" reads element 0. The array's length is unknown here, and the caller must
        // supply an element for each insert used.
        if (m_isArray)
            return reinterpret_cast<const DWORD_PTR*>(m_list)[insert - 1];
        return m_values[insert - 1];
    }

private:
    bool m_isArray;
    va_list* m_list;
    // Only the first inserts' count of them are read.
    ULONG64 m_values[kMaxInsert];
};

// ---------------------------------------------------------------------------------------------------------------
// The formatter.

// Appends an integer insert the way printf writes it for the same flags, width, precision and size: the sign or
// "0x" prefix, the zeros the precision (or the '0' flag) asks for, the digits, and blanks up to the width.
void AppendNumber(std::u16string& out, const InsertFormat& format, ULONG64 raw)
{
    const bool isSigned = format.conversion == 'd' || format.conversion == 'i';
    bool negative = false;
    ULONG64 magnitude = 0;
    LONG64 signedValue = 0;
    // Cuts the raw value to the requested size in both readings. With the h size, 0xFFFF is -1 for
    // 'd' and 65535 for 'u'.
    switch (format.size)
    {
    case InsertFormat::Size::Int64:
        signedValue = static_cast<LONG64>(raw);
        magnitude = raw;
        break;
    case InsertFormat::Size::Short:
        signedValue = static_cast<SHORT>(raw);
        magnitude = static_cast<USHORT>(raw);
        break;
    default:
        signedValue = static_cast<LONG>(raw);
        magnitude = static_cast<DWORD>(raw);
        break;
    }
    if (isSigned)
    {
        negative = signedValue < 0;
        // Negates in unsigned arithmetic, because the lowest 64-bit value has no positive
        // counterpart and negating it as signed would overflow.
        magnitude = negative ? ULONG64{0} - static_cast<ULONG64>(signedValue) : static_cast<ULONG64>(signedValue);
    }

    const unsigned base = format.conversion == 'o' ? 8 : (format.conversion == 'x' || format.conversion == 'X') ? 16 : 10;
    const char* const digitSet = format.conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    // Enough for the longest case, the 22 octal digits of a 64-bit value.
    char16_t digits[24];
    size_t digitCount = 0;
    // Produces the digits from last to first, and none at all for zero.
    for (ULONG64 rest = magnitude; rest != 0; rest /= base)
        digits[digitCount++] = static_cast<char16_t>(digitSet[rest % base]);

    // Without a precision at least one digit shows; a precision of zero shows none for a zero.
    const size_t minimum = format.precision < 0 ? 1 : static_cast<size_t>(format.precision);
    // For 42 with ".5d" there are two digits against a minimum of five, so three zeros make
    // "00042".
    size_t zeros = minimum > digitCount ? minimum - digitCount : 0;
    // The '#' flag guarantees a leading zero in octal; if the precision has already supplied one,
    // no other is added.
    if (format.alternate && base == 8 && zeros == 0)
        zeros = 1;
    char16_t prefix[2];
    size_t prefixLength = 0;
    // A sign is written for signed conversions only, with '+' taking precedence over the blank.
    // Hexadecimal zero gets no "0x".
    if (isSigned && (negative || format.plus || format.space))
        prefix[prefixLength++] = negative ? u'-' : format.plus ? u'+' : u' ';
    else if (format.alternate && base == 16 && magnitude != 0)
    {
        prefix[prefixLength++] = u'0';
        prefix[prefixLength++] = format.conversion == 'X' ? u'X' : u'x';
    }

    const size_t length = prefixLength + zeros + digitCount;
    const size_t width = format.width > 0 ? static_cast<size_t>(format.width) : 0;
    size_t fill = width > length ? width - length : 0;
    // Zero padding goes between prefix and digits: 42 with "+06d" has length 3 and fill 3, giving
    // "+00042". Left alignment or an explicit precision turns it off.
    if (fill != 0 && !format.left && format.zero && format.precision < 0)
    {
        zeros += fill;
        fill = 0;
    }
    if (!format.left)
        out.append(fill, u' ');
    out.append(prefix, prefixLength);
    out.append(zeros, u'0');
    while (digitCount != 0)
        out.push_back(digits[--digitCount]);
    if (format.left)
        out.append(fill, u' ');
}

class Formatter
{
public:
    Formatter(DWORD flags, bool narrowCall) : m_flags(flags), m_narrowCall(narrowCall)
    {
    }

    // Formats the template; false sets the last error.
    bool Format(std::u16string_view text, va_list* list, std::u16string& out)
    {
        // With inserts ignored the arguments are not touched, so the caller may pass none.
        const bool ignoreInserts = (m_flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
        Arguments arguments((m_flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0, list);
        if (!ignoreInserts)
        {
            InsertKinds inserts;
            // The whole template is checked and the arguments are read before any output, since a
            // va_list needs the kinds of all inserts up to the highest.
            if (!ScanInserts(text, inserts) || !arguments.Prepare(inserts))
                return Fail(ERROR_INVALID_PARAMETER);
        }
        out.reserve(out.size() + text.size());
        // Any non-zero width joins lines; the text is not wrapped at that column.
        const bool oneLine = (m_flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != 0;
        size_t i = 0;
        while (i < text.size())
        {
            const WCHAR c = text[i];
            if (c == u'\r' || c == u'\n')
            {
                // "\r\n" counts as one break, so it becomes one blank rather than two.
                const size_t breakLength = (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ? 2 : 1;
                if (oneLine)
                    out.push_back(u' ');
                else
                    out.append(text.substr(i, breakLength));
                i += breakLength;
                continue;
            }
            if (c != u'%')
            {
                out.push_back(c);
                ++i;
                continue;
            }
            if (i + 1 >= text.size())
            {
                // A lone '%' at the very end stands for itself.
                out.push_back(u'%');
                ++i;
                continue;
            }
            const WCHAR next = text[i + 1];
            // '0' is left out because "%0" ends the message.
            if (next >= u'1' && next <= u'9')
            {
                const size_t start = i;
                DWORD insert = 0;
                InsertFormat format;
                if (!ParseInsert(text, i, insert, format))
                    return Fail(ERROR_INVALID_PARAMETER);
                // Copies the insert as written, its format included, so that a later pass can
                // still expand it.
                if (ignoreInserts)
                    out.append(text.substr(start, i - start));
                else if (!AppendInsert(out, format, arguments.Get(insert)))
                    return Fail(ERROR_INVALID_PARAMETER);
                continue;
            }
            i += 2;
            switch (next)
            {
            case u'0':
                // Ends the message here and drops whatever follows in the template.
                return true;
            case u'n':
                // An explicit "%n" still breaks the line when the template's own breaks are turned
                // into blanks.
                out.append(u"\r\n");
                break;
            case u'r':
                out.push_back(u'\r');
                break;
            case u't':
                out.push_back(u'\t');
                break;
            case u'b':
                out.push_back(u' ');
                break;
            default:
                // "%%", "%.", "%!", "% " and any other escaped character stand for that character.
                out.push_back(next);
                break;
            }
        }
        return true;
    }

private:
    // Reads "%n" or "%n!fmt!" at text[i]; i moves past it.
    static bool ParseInsert(std::u16string_view text, size_t& i, DWORD& insert, InsertFormat& format)
    {
        i += 1;
        insert = 0;
        // Takes at most two digits: "%123" is insert 12 followed by a literal '3'.
        for (int digits = 0; digits < 2 && i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++digits)
            insert = insert * 10 + (text[i++] - u'0');
        if (i < text.size() && text[i] == u'!')
        {
            // An opening '!' must have a closing one, so "%1!" with nothing after it is refused.
            const size_t close = text.find(u'!', i + 1);
            if (close == std::u16string_view::npos || !ParseInsertFormat(text.substr(i + 1, close - i - 1), format))
                return false;
            i = close + 1;
        }
        // Keeps insert - 1 a valid index into the arrays of kMaxInsert elements.
        return insert >= 1 && insert <= kMaxInsert;
    }

    // Collects the argument kinds by insert number, for reading a va_list in order.
    static bool ScanInserts(std::u16string_view text, InsertKinds& inserts)
    {
        // Steps through the template by the same rules as Format, so both see the same inserts.
        // For "%3!d! %1" it yields Pointer, Pointer, Int32: the second is never mentioned but must
        // still be read to reach the third.
        bool typed[kMaxInsert];
        for (size_t i = 0; i < text.size();)
        {
            if (text[i] != u'%' || i + 1 >= text.size())
            {
                ++i;
                continue;
            }
            if (text[i + 1] == u'0')
                break;
            if (text[i + 1] < u'1' || text[i + 1] > u'9')
            {
                i += 2;
                continue;
            }
            DWORD insert = 0;
            InsertFormat format;
            if (!ParseInsert(text, i, insert, format))
                return false;
            // Numbers skipped so far are assumed to be pointers until a mention gives them a type.
            for (; inserts.count < insert; ++inserts.count)
            {
                inserts.kinds[inserts.count] = ArgumentKind::Pointer;
                typed[inserts.count] = false;
            }
            // The first mention of an insert decides how it is read; later mentions print the same
            // value in their own format.
            if (!typed[insert - 1])
            {
                inserts.kinds[insert - 1] = KindOf(format);
                typed[insert - 1] = true;
            }
        }
        return true;
    }

    bool AppendInsert(std::u16string& out, const InsertFormat& format, ULONG64 value) const
    {
        const bool isText = format.conversion == 's' || format.conversion == 'S';
        if (!isText && format.conversion != 'c' && format.conversion != 'C')
        {
            AppendNumber(out, format, value);
            return true;
        }
        // The call's own width is the default; 'S' and 'C' and the h, l and w sizes choose explicitly.
        const bool upper = format.conversion == 'C' || format.conversion == 'S';
        // In a wide call 's' is wide and 'S' narrow; in a narrow call it is the other way round.
        bool narrow = m_narrowCall != upper;
        if (format.size == InsertFormat::Size::Short)
            narrow = true;
        else if (format.size == InsertFormat::Size::Long || format.size == InsertFormat::Size::Wide)
            narrow = false;
        const size_t start = out.size();
        if (isText)
        {
            // A missing string is refused rather than printed: an argument array padded with nulls thus fails on
            // an insert beyond its strings instead of reading past them.
            if (value == 0)
                return false;
            const size_t limit = format.precision >= 0 ? static_cast<size_t>(format.precision) : SIZE_MAX;
            if (narrow)
            {
                // The precision is applied after conversion, so it counts UTF-16 units, not the
                // bytes of the argument.
                const std::u16string wide = Utf8ToUtf16(reinterpret_cast<const char*>(static_cast<ULONG_PTR>(value)));
                out.append(wide, 0, limit);
            }
            else
            {
                const auto* wide = reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(value));
                size_t length = 0;
                // The limit is tested before the character is read, so a string with a precision
                // need not be terminated within it.
                while (length < limit && wide[length] != 0)
                    ++length;
                out.append(wide, length);
            }
        }
        else if (narrow)
        {
            const char byte = static_cast<char>(value);
            out += Utf8ToUtf16(std::string_view(&byte, 1));
        }
        else
        {
            out.push_back(static_cast<WCHAR>(value));
        }
        const size_t length = out.size() - start;
        // "ab" with a width of 5 gets three blanks in front, inserted at start so that earlier
        // output stays put. The '0' flag has no effect on text.
        if (format.width > 0 && length < static_cast<size_t>(format.width))
        {
            const size_t fill = static_cast<size_t>(format.width) - length;
            if (format.left)
                out.append(fill, u' ');
            else
                out.insert(start, fill, u' ');
        }
        return true;
    }

    static bool Fail(DWORD error)
    {
        SetLastError(error);
        return false;
    }

    DWORD m_flags;
    bool m_narrowCall;
};

// Finds the template of a call: the source text, or the message in the module's and the system's tables.
bool FindTemplate(DWORD flags, LPCVOID source, DWORD messageId, LPCWSTR& text)
{
    const bool fromString = (flags & FORMAT_MESSAGE_FROM_STRING) != 0;
    const bool fromModule = (flags & FORMAT_MESSAGE_FROM_HMODULE) != 0;
    const bool fromSystem = (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0;
    if (fromString)
    {
        // A source string cannot be combined with a table lookup.
        if (fromModule || fromSystem || source == nullptr)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        text = static_cast<LPCWSTR>(source);
        return true;
    }
    if (!fromModule && !fromSystem)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    Lookup result = Lookup::NotFound;
    if (fromModule)
    {
        // The module is searched first; the system table serves as a fallback when both are
        // requested.
        result = FindInModule(static_cast<HMODULE>(const_cast<void*>(source)), messageId, text);
        if (result == Lookup::Found)
            return true;
    }
    if (fromSystem && (text = FindInTable(DravikMessages_System, messageId)) != nullptr)
        return true;
    // The missing-table error is given only if the module was the sole source and has no table.
    // Otherwise the message itself counts as missing.
    SetLastError(fromModule && !fromSystem && result == Lookup::NoTable ? ERROR_RESOURCE_TYPE_NOT_FOUND
                                                                         : ERROR_MR_MID_NOT_FOUND);
    return false;
}

// Stores a result of `length` units (terminator excluded) into the caller's buffer or a new local buffer.
template <typename Char>
DWORD Store(DWORD flags, const Char* text, size_t length, Char* buffer, DWORD size)
{
    if (length == 0)
    {
        // An empty text is no message; the caller learns it from the zero length.
        SetLastError(ERROR_SUCCESS);
        return 0;
    }
    // Keeps the size in bytes, terminator included, within a signed 32-bit range.
    if (length >= 0x7FFFFFFF / sizeof(Char))
    {
        SetLastError(ERROR_MORE_DATA);
        return 0;
    }
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER)
    {
        // In this mode the buffer argument is really the address of a pointer that receives the
        // block, which the caller frees with LocalFree.
        if (buffer == nullptr)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // The size acts as a minimum here: a text of 5 units with size 100 gets a block of 100
        // units, with size 0 one of 6.
        const size_t units = std::max<size_t>(size, length + 1);
        auto* block = static_cast<Char*>(LocalAlloc(LMEM_FIXED, units * sizeof(Char)));
        if (block == nullptr)
        {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(block, text, length * sizeof(Char));
        block[length] = 0;
        *reinterpret_cast<Char**>(buffer) = block;
        return static_cast<DWORD>(length);
    }
    // A text of 5 units needs a size of 6. Nothing is written when it does not fit; there is no
    // truncated result.
    if (buffer == nullptr || length + 1 > size)
    {
        SetLastError(buffer == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text, length * sizeof(Char));
    buffer[length] = 0;
    return static_cast<DWORD>(length);
}

bool FormatToText(DWORD flags, LPCWSTR templateText, bool narrowCall, va_list* arguments, std::u16string& out)
{
    Formatter formatter(flags, narrowCall);
    return formatter.Format(templateText, arguments, out);
}
}

HMODULE GetModuleHandleW(LPCWSTR moduleName)
{
    if (moduleName == nullptr)
        return reinterpret_cast<HMODULE>(ProgramBase());
    const std::string wanted = ModuleStem(Utf16ToUtf8(moduleName));
    // Checked before the image walk, because this handle stands for a table and not for a loaded
    // image.
    if (wanted == "ntdll")
        return NtdllModule();

    // The callback below must convert to a C function pointer and cannot capture, so its input and
    // result travel in this structure.
    struct NameSearch
    {
        const std::string* wanted;
        ULONG_PTR base;
    } search{&wanted, 0};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<NameSearch*>(data);
            const std::string path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : ProgramPath();
            if (path.empty() || ModuleStem(path) != *s->wanted)
                return 0;
            s->base = ImageBase(info);
            return 1;
        },
        &search);
    // A base of 0 doubles as "no image matched".
    if (search.base == 0)
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(search.base);
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module)
{
    if (module == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0)
    {
        *module = GetModuleHandleW(moduleName);
        return *module != nullptr;
    }
    Image image;
    // With this flag moduleName is an address inside the module, not a string. Null is refused
    // first because FindImage would take it for the program.
    if (moduleName == nullptr || !FindImage(moduleName, image))
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    *module = reinterpret_cast<HMODULE>(image.base);
    return TRUE;
}

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                     va_list* arguments)
{
    LPCWSTR templateText = nullptr;
    if (!FindTemplate(flags, source, messageId, templateText))
        return 0;
    std::u16string text;
    if (!FormatToText(flags, templateText, false, arguments, text))
        return 0;
    // The unnamed fourth parameter, the language id in Win32, plays no part in the result.
    return Store<WCHAR>(flags, text.data(), text.size(), buffer, size);
}

DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPSTR buffer, DWORD size,
                     va_list* arguments)
{
    // Must outlive the formatting, since templateText points into it when the template comes from
    // the caller's string.
    std::u16string wideSource;
    LPCVOID wideSourceArgument = source;
    if ((flags & FORMAT_MESSAGE_FROM_STRING) && source != nullptr)
    {
        wideSource = Utf8ToUtf16(static_cast<const char*>(source));
        wideSourceArgument = wideSource.c_str();
    }
    LPCWSTR templateText = nullptr;
    if (!FindTemplate(flags, wideSourceArgument, messageId, templateText))
        return 0;
    std::u16string text;
    if (!FormatToText(flags, templateText, true, arguments, text))
        return 0;
    // Converted before the size check, so both the size and the returned length count UTF-8 bytes:
    // a text of one 'é' has length 2.
    const std::string narrow = Utf16ToUtf8(text);
    return Store<char>(flags, narrow.data(), narrow.size(), buffer, size);
}

void DravikRegisterMessageTable(const DRAVIK_MESSAGE_TABLE* table)
{
    Image image;
    // The table's own address tells which image it belongs to, so it has to be static data of the
    // module it serves; a table outside every image is not registered.
    if (table == nullptr || !FindImage(table, image))
        return;
    TableRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.tables.push_back({table, image.base});
}

void DravikUnregisterMessageTable(const DRAVIK_MESSAGE_TABLE* table)
{
    TableRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    // Removes every entry for the table and does nothing if there is none.
    std::erase_if(registry.tables, [table](const RegisteredTable& entry) { return entry.table == table; });
}

#include "ConsoleObject.h"
#include "Descriptor.h"
#include "FileObject.h"
#include "KernelObject.h"
#include "Utf8Joiner.h"
#include "Win32/Console.h"
#include "Win32/Errors.h"
#include "Win32/Synch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <vterm.h>

namespace Platform
{
namespace
{
constexpr SHORT kInitialColumns = 80;
constexpr SHORT kInitialRows = 25;
constexpr SHORT kLargestColumns = 512;
constexpr SHORT kLargestRows = 256;
constexpr SHORT kLargestBuffer = 32767;
constexpr WORD kPlainAttributes = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
constexpr size_t kProgramOutputRead = 8192;
constexpr int kProgramOutputReads = 16;
// Program output read but not yet drawn is drawn at the latest when this much waits.
constexpr size_t kUndrawnBound = 512 * 1024;

// A terminal colour as the console's four bits (blue 1, green 2, red 4, intensity 8).
WORD ConsoleColour(VTermScreen* screen, VTermColor colour, bool foreground)
{
    if (foreground && VTERM_COLOR_IS_DEFAULT_FG(&colour))
        return 7;
    if (!foreground && VTERM_COLOR_IS_DEFAULT_BG(&colour))
        return 0;
    unsigned index;
    if (VTERM_COLOR_IS_INDEXED(&colour) && colour.indexed.idx < 16)
        index = colour.indexed.idx;
    else
    {
        // Colours beyond the sixteen come down to the nearest of them.
        vterm_screen_convert_color_to_rgb(screen, &colour);
        const unsigned high = std::max({colour.rgb.red, colour.rgb.green, colour.rgb.blue});
        index = (colour.rgb.red >= 128 ? 1u : 0u) | (colour.rgb.green >= 128 ? 2u : 0u) |
                (colour.rgb.blue >= 128 ? 4u : 0u) | (high >= 224 ? 8u : 0u);
    }
    // The terminal numbers red 1 and blue 4; the console the other way round.
    return static_cast<WORD>((index & 1 ? FOREGROUND_RED : 0) | (index & 2 ? FOREGROUND_GREEN : 0) |
                             (index & 4 ? FOREGROUND_BLUE : 0) | (index & 8 ? FOREGROUND_INTENSITY : 0));
}

// Where the terminal's parser stands after the bytes it was given, as far as it matters here: at plain text or
// inside a sequence. Unknown is a sequence met by bytes whose effect is not certain; an escape ends it.
enum class ParserState
{
    Ground,
    Escape,
    EscapeIntermediate,
    ControlSequence,
    String,
    Unknown
};

ParserState NextParserState(ParserState state, unsigned char c)
{
    // Cancel and substitute abandon any sequence; an escape starts a new one, in a string as the start of its end.
    if (c == 0x18 || c == 0x1A)
        return ParserState::Ground;
    if (c == 0x1B)
        return ParserState::Escape;
    // Other controls run within a sequence and leave it open; a bell ends a string.
    if (c < 0x20 || c == 0x7F)
        return c == 0x07 && state == ParserState::String ? ParserState::Ground : state;
    if (c >= 0x80)
        return state == ParserState::Ground || state == ParserState::String ? state : ParserState::Unknown;
    switch (state)
    {
    case ParserState::Escape:
        if (c == '[')
            return ParserState::ControlSequence;
        if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_')
            return ParserState::String;
        return c < 0x30 ? ParserState::EscapeIntermediate : ParserState::Ground;
    case ParserState::EscapeIntermediate:
        return c < 0x30 ? state : ParserState::Ground;
    case ParserState::ControlSequence:
        return c < 0x40 ? state : ParserState::Ground;
    default:
        return state;
    }
}

// Text that only prints and moves the cursor within the lines, or down: its only lasting effects are what it
// leaves on the screen and where the cursor ends.
bool IsPlainText(char byte)
{
    const auto c = static_cast<unsigned char>(byte);
    return (c >= 0x20 && c <= 0x7E) || c == '\r' || c == '\n' || c == '\t' || c == '\b';
}

// The length of the plain text's start that the rest scrolls off a screen of the rows wholly: it ends with a
// line end and holds at least a screen of line feeds, and at least a screen of line feeds follows it. 0 if none.
size_t ScrolledAwayPrefix(const char* bytes, size_t length, size_t rows)
{
    size_t after = 0;
    for (size_t i = length; i-- > 1;)
    {
        if (bytes[i] != '\n')
            continue;
        if (after >= rows && bytes[i - 1] == '\r')
            return static_cast<size_t>(std::count(bytes, bytes + i + 1, '\n')) >= rows ? i + 1 : 0;
        ++after;
    }
    return 0;
}

VTermKey TerminalKey(WORD virtualKey)
{
    switch (virtualKey)
    {
    case 0x08:
        return VTERM_KEY_BACKSPACE;
    case 0x09:
        return VTERM_KEY_TAB;
    case 0x0D:
        return VTERM_KEY_ENTER;
    case 0x1B:
        return VTERM_KEY_ESCAPE;
    case 0x21:
        return VTERM_KEY_PAGEUP;
    case 0x22:
        return VTERM_KEY_PAGEDOWN;
    case 0x23:
        return VTERM_KEY_END;
    case 0x24:
        return VTERM_KEY_HOME;
    case 0x25:
        return VTERM_KEY_LEFT;
    case 0x26:
        return VTERM_KEY_UP;
    case 0x27:
        return VTERM_KEY_RIGHT;
    case 0x28:
        return VTERM_KEY_DOWN;
    case 0x2D:
        return VTERM_KEY_INS;
    case 0x2E:
        return VTERM_KEY_DEL;
    default:
        if (virtualKey >= 0x70 && virtualKey <= 0x7B)
            return static_cast<VTermKey>(VTERM_KEY_FUNCTION(virtualKey - 0x70 + 1));
        return VTERM_KEY_NONE;
    }
}

VTermModifier TerminalModifiers(DWORD controlKeyState)
{
    int mod = VTERM_MOD_NONE;
    if (controlKeyState & SHIFT_PRESSED)
        mod |= VTERM_MOD_SHIFT;
    if (controlKeyState & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED))
        mod |= VTERM_MOD_CTRL;
    if (controlKeyState & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED))
        mod |= VTERM_MOD_ALT;
    return static_cast<VTermModifier>(mod);
}

// The console of the process: a pseudo-terminal, the screen its program draws, and the thread that feeds the
// screen from the terminal's master side. One lock guards the screen and the bytes waiting for the program.
class Console
{
public:
    static Console* Create()
    {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)
        {
            SetLastErrorFromErrno();
            if (master >= 0)
                close(master);
            return nullptr;
        }
        const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0)
        {
            SetLastErrorFromErrno();
            close(master);
            return nullptr;
        }
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        return new Console(master, slave);
    }

    void AddRef() { m_refs.fetch_add(1); }
    void Release()
    {
        if (m_refs.fetch_sub(1) == 1)
            delete this;
    }

    int Slave() const { return m_slave; }
    int Master() const { return m_master; }

    // A session leader without a terminal takes this one, as a process that owns its console.
    void AdoptAsControllingTerminal()
    {
        if (getsid(0) != getpid())
            return;
        const int current = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (current >= 0)
        {
            close(current);
            return;
        }
        ioctl(m_slave, TIOCSCTTY, 0);
    }

    void WriteInput(const INPUT_RECORD* records, DWORD count)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The keys' sequences follow the modes the program's output has set.
        DrawUndrawn();
        for (DWORD i = 0; i < count; ++i)
        {
            const INPUT_RECORD& record = records[i];
            if (record.EventType == KEY_EVENT)
                WriteKey(record.Event.KeyEvent);
            else if (record.EventType == MOUSE_EVENT)
                WriteMouse(record.Event.MouseEvent);
        }
        FlushToProgram();
    }

    void ScreenInfo(CONSOLE_SCREEN_BUFFER_INFO& info)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        TakeProgramOutput();
        VTermPos cursor;
        vterm_state_get_cursorpos(vterm_obtain_state(m_vt), &cursor);
        info.dwSize = m_buffer;
        info.dwCursorPosition = {static_cast<SHORT>(cursor.col), static_cast<SHORT>(cursor.row)};
        info.wAttributes = kPlainAttributes;
        info.srWindow = {0, 0, static_cast<SHORT>(m_window.X - 1), static_cast<SHORT>(m_window.Y - 1)};
        info.dwMaximumWindowSize = {std::min(m_buffer.X, kLargestColumns), std::min(m_buffer.Y, kLargestRows)};
    }

    bool CursorVisible()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        DrawUndrawn();
        return m_cursorVisible;
    }

    COORD Buffer()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_buffer;
    }

    // Cells of the buffer; those beyond the window are blank. The screen's information (read first by every
    // reader) took in all the program had written; the cells add only what the drain thread read since, so that
    // a reader going row by row through a burst does not wait on the terminal once for each row.
    using CellVisitor = std::function<void(SHORT row, SHORT column, const CHAR_INFO& cell, char32_t character)>;
    void ReadCells(SHORT top, SHORT left, SHORT rows, SHORT columns, const CellVisitor& each)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        DrawUndrawn();
        for (SHORT row = top; row < top + rows; ++row)
            for (SHORT column = left; column < left + columns; ++column)
            {
                char32_t character = U' ';
                const CHAR_INFO cell = Cell(row, column, character);
                each(row, column, cell, character);
            }
    }

    bool SetBuffer(COORD size)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (size.X < m_window.X || size.Y < m_window.Y || size.X > kLargestBuffer || size.Y > kLargestBuffer)
            return false;
        m_buffer = size;
        return true;
    }

    bool SetWindow(SHORT columns, SHORT rows)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (columns < 1 || rows < 1 || columns > m_buffer.X || rows > m_buffer.Y || columns > kLargestColumns ||
            rows > kLargestRows)
            return false;
        if (columns != m_window.X || rows != m_window.Y)
        {
            // What the program wrote before the size changed is drawn in the size it was written for.
            DrawUndrawn();
            Resize(columns, rows);
        }
        return true;
    }

    // Text put on the screen from outside the program, row by row so that it never scrolls.
    DWORD WriteCharacters(const char* characters, DWORD length, COORD at)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::string sequence = "\0337\033[0m";
        DWORD written = 0;
        for (SHORT row = at.Y, column = at.X; written < length && row < m_buffer.Y; ++row, column = 0)
        {
            const DWORD room = static_cast<DWORD>(m_buffer.X - column);
            const DWORD take = std::min(room, length - written);
            if (row < m_window.Y && column < m_window.X)
            {
                sequence += "\033[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
                const DWORD visible = std::min(take, static_cast<DWORD>(m_window.X - column));
                for (DWORD i = 0; i < visible; ++i)
                {
                    const auto c = static_cast<unsigned char>(characters[written + i]);
                    sequence += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
                }
            }
            written += take;
        }
        sequence += "\0338";
        WriteOwnSequence(sequence);
        return written;
    }

    // The event is set on every later change of the screen by the program's output.
    bool NotifyChange(HANDLE event)
    {
        HANDLE own = nullptr;
        if (event != nullptr &&
            !DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return false;
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_changeEvent != nullptr)
            CloseHandle(m_changeEvent);
        m_changeEvent = own;
        return true;
    }

    // The function is called for the program's output on the drain thread; see NotifyConsoleScreenChangeCall.
    void NotifyChangeCall(PCONSOLE_CHANGE_ROUTINE call, void* context)
    {
        std::lock_guard<std::mutex> lock(m_callLock);
        m_call = call;
        m_callContext = context;
    }

    // The rows changed since the last look, with all the program had written drawn first.
    void TakeChangedRows(SHORT& top, SHORT& bottom)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        DrawUndrawn();
        top = static_cast<SHORT>(std::max(m_changedTop, 0));
        bottom = static_cast<SHORT>(std::min(m_changedBottom, m_window.Y - 1));
        m_changedTop = kLargestBuffer;
        m_changedBottom = -1;
    }

    void MoveCursor(COORD position)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const std::string sequence =
            "\033[" + std::to_string(position.Y + 1) + ";" + std::to_string(position.X + 1) + "H";
        WriteOwnSequence(sequence);
    }

private:
    Console(int master, int slave)
        : m_master(master), m_slave(slave), m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          m_vt(vterm_new(kInitialRows, kInitialColumns)), m_screen(vterm_obtain_screen(m_vt))
    {
        vterm_set_utf8(m_vt, 1);
        vterm_output_set_callback(m_vt, &Console::OnTerminalOutput, this);
        static const VTermScreenCallbacks callbacks = [] {
            VTermScreenCallbacks c {};
            c.damage = &Console::OnDamage;
            c.moverect = &Console::OnMoveRect;
            c.movecursor = &Console::OnMoveCursor;
            c.settermprop = &Console::OnTerminalProperty;
            return c;
        }();
        vterm_screen_set_callbacks(m_screen, &callbacks, this);
        vterm_screen_enable_altscreen(m_screen, 1);
        vterm_screen_reset(m_screen, 1);
        winsize size {};
        size.ws_col = static_cast<unsigned short>(kInitialColumns);
        size.ws_row = static_cast<unsigned short>(kInitialRows);
        ioctl(m_master, TIOCSWINSZ, &size);
        m_drain = std::thread([this] { Drain(); });
    }

    ~Console()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stopping = true;
        }
        const std::uint64_t one = 1;
        while (write(m_wake, &one, sizeof one) < 0 && errno == EINTR)
        {
        }
        m_drain.join();
        if (m_changeEvent != nullptr)
            CloseHandle(m_changeEvent);
        vterm_free(m_vt);
        close(m_wake);
        close(m_slave);
        close(m_master);
    }

    static void OnTerminalOutput(const char* bytes, size_t length, void* user)
    {
        static_cast<Console*>(user)->m_toProgram.append(bytes, length);
    }

    static int OnTerminalProperty(VTermProp property, VTermValue* value, void* user)
    {
        if (property == VTERM_PROP_CURSORVISIBLE)
        {
            static_cast<Console*>(user)->m_cursorVisible = value->boolean != 0;
            static_cast<Console*>(user)->m_changed = true;
        }
        return 1;
    }

    static int OnDamage(VTermRect rect, void* user)
    {
        auto* console = static_cast<Console*>(user);
        console->m_changed = true;
        console->RowsChanged(rect.start_row, rect.end_row);
        return 1;
    }

    // The rows from the first to before the end changed; the lock is held.
    void RowsChanged(int start, int end)
    {
        m_changedTop = std::min(m_changedTop, start);
        m_changedBottom = std::max(m_changedBottom, end - 1);
    }

    static int OnMoveRect(VTermRect dest, VTermRect src, void* user)
    {
        auto* console = static_cast<Console*>(user);
        console->m_changed = true;
        // The terminal draws the moved cells itself, with no damage told for them.
        console->RowsChanged(std::min(dest.start_row, src.start_row), std::max(dest.end_row, src.end_row));
        // A line feed at the bottom of a scrolling region that is the whole screen.
        const int rows = console->m_window.Y;
        const int columns = console->m_window.X;
        if (dest.start_row == 0 && dest.end_row == rows - 1 && src.start_row == 1 && src.end_row == rows &&
            dest.start_col == 0 && src.start_col == 0 && dest.end_col == columns && src.end_col == columns)
            console->m_wholeScreenScrolls = true;
        return 1;
    }

    static int OnMoveCursor(VTermPos, VTermPos, int, void* user)
    {
        static_cast<Console*>(user)->m_changed = true;
        return 1;
    }

    // The lock is held. The master never blocks: what the program has not yet taken waits for the drain thread.
    void FlushToProgram()
    {
        while (!m_toProgram.empty())
        {
            const ssize_t n = write(m_master, m_toProgram.data(), m_toProgram.size());
            if (n < 0)
            {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN)
                {
                    const std::uint64_t one = 1;
                    [[maybe_unused]] const ssize_t woken = write(m_wake, &one, sizeof one);
                }
                else
                    m_toProgram.clear();
                return;
            }
            m_toProgram.erase(0, static_cast<size_t>(n));
        }
    }

    void WriteKey(const KEY_EVENT_RECORD& key)
    {
        if (!key.bKeyDown)
            return;
        const WORD repeat = std::max<WORD>(key.wRepeatCount, 1);
        const char character = key.uChar.AsciiChar;
        if (character != 0)
        {
            m_toProgram.append(repeat, character);
            return;
        }
        const VTermKey terminalKey = TerminalKey(key.wVirtualKeyCode);
        if (terminalKey == VTERM_KEY_NONE)
            return;
        for (WORD i = 0; i < repeat; ++i)
            vterm_keyboard_key(m_vt, terminalKey, TerminalModifiers(key.dwControlKeyState));
    }

    // The terminal reports the mouse only in the modes the program turned on; otherwise nothing is sent.
    void WriteMouse(const MOUSE_EVENT_RECORD& mouse)
    {
        const VTermModifier mod = TerminalModifiers(mouse.dwControlKeyState);
        vterm_mouse_move(m_vt, mouse.dwMousePosition.Y, mouse.dwMousePosition.X, mod);
        static const struct
        {
            DWORD bit;
            int button;
        } buttons[] = {{FROM_LEFT_1ST_BUTTON_PRESSED, 1}, {FROM_LEFT_2ND_BUTTON_PRESSED, 2},
                       {RIGHTMOST_BUTTON_PRESSED, 3}};
        for (const auto& b : buttons)
            if ((mouse.dwButtonState ^ m_buttons) & b.bit)
                vterm_mouse_button(m_vt, b.button, (mouse.dwButtonState & b.bit) != 0, mod);
        m_buttons = mouse.dwButtonState;
    }

    // The lock is held.
    CHAR_INFO Cell(SHORT row, SHORT column, char32_t& character)
    {
        CHAR_INFO info {};
        info.Attributes = kPlainAttributes;
        character = U' ';
        if (row >= m_window.Y || column >= m_window.X)
            return info;
        VTermScreenCell cell;
        if (!vterm_screen_get_cell(m_screen, VTermPos {row, column}, &cell))
            return info;
        WORD foreground = ConsoleColour(m_screen, cell.fg, true);
        WORD background = ConsoleColour(m_screen, cell.bg, false);
        if (cell.attrs.reverse)
            std::swap(foreground, background);
        info.Attributes = static_cast<WORD>(foreground | background << 4);
        if (cell.attrs.bold)
            info.Attributes |= FOREGROUND_INTENSITY;
        if (cell.attrs.blink)
            info.Attributes |= BACKGROUND_INTENSITY;
        // The right half of a double-width character holds no character of its own.
        if (cell.chars[0] == static_cast<uint32_t>(-1))
            info.Attributes |= COMMON_LVB_TRAILING_BYTE;
        else if (cell.chars[0] != 0)
        {
            character = cell.chars[0];
            if (cell.width == 2)
                info.Attributes |= COMMON_LVB_LEADING_BYTE;
        }
        if (column > 0 && !(info.Attributes & COMMON_LVB_LEADING_BYTE))
        {
            VTermScreenCell left;
            if (vterm_screen_get_cell(m_screen, VTermPos {row, column - 1}, &left) && left.width == 2)
            {
                info.Attributes |= COMMON_LVB_TRAILING_BYTE;
                character = U' ';
            }
        }
        return info;
    }

    // The lock is held. The program hears of it by SIGWINCH.
    void Resize(SHORT columns, SHORT rows)
    {
        vterm_set_size(m_vt, rows, columns);
        winsize size {};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = static_cast<unsigned short>(rows);
        ioctl(m_master, TIOCSWINSZ, &size);
        m_window = {columns, rows};
        m_wholeScreenScrolls = false;
        RowsChanged(0, rows);
    }

    // The lock is held. A sequence of our own is whole and ends whatever sequence of the program's it met.
    void WriteOwnSequence(const std::string& sequence)
    {
        DrawUndrawn();
        vterm_input_write(m_vt, sequence.data(), sequence.size());
        m_parser = ParserState::Ground;
        m_wholeScreenScrolls = false;
    }

    // The lock is held. Each line feed at the bottom copies the whole of the terminal's screen, which made a
    // program that writes lines without pause cost a screen per line. Plain text whose line feeds scroll the whole
    // screen, with more than a screen of them still to come, leaves nothing of its own on it: a screen's worth of
    // line feeds in its place leaves the terminal as it would have been, the cursor at the start of the bottom row.
    void FeedTerminal(const char* bytes, size_t length)
    {
        while (length > 0)
        {
            size_t plain = 0;
            if (m_parser == ParserState::Ground)
                while (plain < length && IsPlainText(bytes[plain]))
                    ++plain;
            if (plain == 0)
            {
                // Up to where plain text follows at plain text, or to the end.
                size_t taken = 0;
                while (taken < length && (m_parser != ParserState::Ground || !IsPlainText(bytes[taken])))
                    m_parser = NextParserState(m_parser, static_cast<unsigned char>(bytes[taken++]));
                vterm_input_write(m_vt, bytes, taken);
                // The sequences may have set a scrolling region of their own.
                m_wholeScreenScrolls = false;
                bytes += taken;
                length -= taken;
                continue;
            }
            const size_t rows = static_cast<size_t>(m_window.Y);
            if (!m_wholeScreenScrolls)
            {
                // Until a line feed at the bottom has shown that the whole screen scrolls, the text goes in a
                // screen of line feeds at a time, so that the rest of a long run can be skipped once it has.
                size_t feeds = 0;
                size_t end = 0;
                while (end < plain && feeds <= rows)
                    feeds += bytes[end++] == '\n' ? 1 : 0;
                plain = end;
            }
            const size_t skipped = m_wholeScreenScrolls ? ScrolledAwayPrefix(bytes, plain, rows) : 0;
            if (skipped > 0)
            {
                const std::string feeds = "\r" + std::string(rows, '\n');
                vterm_input_write(m_vt, feeds.data(), feeds.size());
            }
            vterm_input_write(m_vt, bytes + skipped, plain - skipped);
            bytes += plain;
            length -= plain;
        }
    }

    // The lock is held. Reads what the terminal holds of the program's output, whole and at once, so that a burst
    // of lines is drawn in few steps; the bound only keeps a program that writes without pause from holding the
    // reader here. False once the program side is gone.
    bool ReadProgramOutput()
    {
        for (int reads = 0; reads < kProgramOutputReads; ++reads)
        {
            const size_t before = m_undrawn.size();
            m_undrawn.resize(before + kProgramOutputRead);
            const ssize_t n = read(m_master, m_undrawn.data() + before, kProgramOutputRead);
            m_undrawn.resize(before + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n < 0 && errno == EAGAIN;
        }
        return true;
    }

    // The lock is held. The program's output that was read and not yet drawn reaches the terminal, in whole
    // characters only: a character that a read split waits for its rest.
    void DrawUndrawn()
    {
        const std::string_view text = m_utf8.Take(m_undrawn.data(), m_undrawn.size());
        FeedTerminal(text.data(), text.size());
        m_undrawn.clear();
    }

    // The lock is held. A console shows what a program wrote once its write returned, so a reader of the screen
    // first takes in what the terminal holds for it (a program that has just ended included); reading only
    // under the lock keeps the bytes in order with the drain thread. False once the program side is gone.
    bool TakeProgramOutput()
    {
        // Changes made from outside the program (text written into the screen, the cursor set) are not its own;
        // the drain thread told of what it read itself.
        m_changed = false;
        const size_t before = m_undrawn.size();
        const bool open = ReadProgramOutput();
        const bool read = m_undrawn.size() != before;
        DrawUndrawn();
        if (read && m_changed && m_changeEvent != nullptr)
            SetEvent(m_changeEvent);
        return open;
    }

    void Drain()
    {
        bool programSideOpen = true;
        for (;;)
        {
            bool waiting;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                if (m_stopping)
                    return;
                waiting = !m_toProgram.empty();
            }
            const auto events = static_cast<short>((programSideOpen ? POLLIN : 0) | (waiting ? POLLOUT : 0));
            pollfd fds[2] = {{m_master, events, 0}, {m_wake, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents & POLLIN)
            {
                std::uint64_t count;
                [[maybe_unused]] const ssize_t taken = read(m_wake, &count, sizeof count);
            }
            if (fds[0].revents & POLLIN)
            {
                // The output is drawn when the screen is next read: a program that writes without pause is drawn
                // once for each look at its screen, not once for each few lines the terminal passes on (every line
                // feed at the bottom moves the whole screen). Until then it counts as a change, which it nearly
                // always is.
                size_t taken;
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    const size_t before = m_undrawn.size();
                    programSideOpen = ReadProgramOutput();
                    taken = m_undrawn.size() - before;
                    if (m_undrawn.size() >= kUndrawnBound)
                        DrawUndrawn();
                    FlushToProgram();
                }
                // A reader that takes the change here spares the wake of a thread of its own.
                bool called = false;
                if (taken != 0)
                {
                    std::lock_guard<std::mutex> call(m_callLock);
                    called = m_call != nullptr && m_call(m_callContext, static_cast<DWORD>(taken)) != FALSE;
                }
                if (taken != 0 && !called)
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    if (m_changeEvent != nullptr)
                        SetEvent(m_changeEvent);
                }
            }
            else if (fds[0].revents & (POLLHUP | POLLERR))
                programSideOpen = false;
            if (fds[0].revents & POLLOUT)
            {
                std::lock_guard<std::mutex> lock(m_lock);
                FlushToProgram();
            }
        }
    }

    std::atomic<long> m_refs {1};
    const int m_master;
    const int m_slave;
    const int m_wake;
    std::mutex m_lock;
    VTerm* const m_vt;
    VTermScreen* const m_screen;
    std::string m_toProgram;
    // The program's output read from the terminal and not yet drawn.
    std::string m_undrawn;
    Utf8Joiner m_utf8;
    ParserState m_parser = ParserState::Ground;
    // Every line feed at the bottom of the screen scrolls all of it: seen so, with nothing since that could change it.
    bool m_wholeScreenScrolls = false;
    bool m_cursorVisible = true;
    bool m_changed = false;
    HANDLE m_changeEvent = nullptr;
    // The rows changed since a reader last asked (see TakeChangedRows): the whole first screen at the start.
    int m_changedTop = 0;
    int m_changedBottom = kInitialRows - 1;
    // The reader's function for the program's output, called on the drain thread under its own lock, which the
    // screen's lock is never taken around.
    std::mutex m_callLock;
    PCONSOLE_CHANGE_ROUTINE m_call = nullptr;
    void* m_callContext = nullptr;
    bool m_stopping = false;
    DWORD m_buttons = 0;
    COORD m_window {kInitialColumns, kInitialRows};
    COORD m_buffer {kInitialColumns, kInitialRows};
    std::thread m_drain;
};

std::mutex g_consoleLock;
Console* g_console = nullptr; // the process's attachment, counted

// A handle on the console: "CONIN$" reads and "CONOUT$" writes the terminal's program side, as the program does.
class ConsoleHandle : public IoObject
{
public:
    ConsoleHandle(Console* console, bool input) : m_console(console), m_input(input) {}

    Console& Get() const { return *m_console; }
    bool IsInput() const { return m_input; }
    int IoDescriptor() const override { return m_console->Slave(); }
    DWORD FileType() const override { return FILE_TYPE_CHAR; }
    BOOL Read(LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) override
    {
        if (overlapped != nullptr)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return StreamRead(m_console->Slave(), buffer, bytesToRead, bytesRead);
    }
    BOOL Write(LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) override
    {
        if (overlapped != nullptr)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return StreamWrite(m_console->Slave(), buffer, bytesToWrite, bytesWritten);
    }

protected:
    ~ConsoleHandle() override { m_console->Release(); }

private:
    Console* const m_console;
    const bool m_input;
};

// The console output handle behind a handle, with a reference; null (ERROR_INVALID_HANDLE) for any other.
ConsoleHandle* OutputConsole(HANDLE handle)
{
    ConsoleHandle* console = KernelObject::FromHandleAs<ConsoleHandle>(handle);
    if (console != nullptr && console->IsInput())
    {
        console->Release();
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return console;
}

// --- Control handlers ---------------------------------------------------------------------------------------

// The handler thread is detached and may still be running an event while the process exits: the list and its
// lock are never destroyed.
std::mutex& g_handlersLock = *new std::mutex;
std::vector<PHANDLER_ROUTINE>& g_handlers = *new std::vector<PHANDLER_ROUTINE>;
bool g_ignoreCtrlC = false;
int g_ctrlPipe[2] = {-1, -1};

void OnCtrlSignal(int signal)
{
    const int saved = errno;
    const char event = signal == SIGINT ? static_cast<char>(CTRL_C_EVENT) : static_cast<char>(CTRL_BREAK_EVENT);
    [[maybe_unused]] const ssize_t sent = write(g_ctrlPipe[1], &event, 1);
    errno = saved;
}

// Handlers run here, not in the signal handler, as the system runs them on a thread of their own.
void RunCtrlHandlers()
{
    for (;;)
    {
        char event;
        const ssize_t n = read(g_ctrlPipe[0], &event, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            return;
        std::vector<PHANDLER_ROUTINE> handlers;
        {
            std::lock_guard<std::mutex> lock(g_handlersLock);
            handlers = g_handlers;
        }
        bool handled = false;
        for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it)
            handled = (*it)(static_cast<DWORD>(event)) != FALSE;
        if (!handled)
        {
            const int signal = event == static_cast<char>(CTRL_C_EVENT) ? SIGINT : SIGHUP;
            ::signal(signal, SIG_DFL);
            kill(getpid(), signal);
        }
    }
}

// The lock is held. Ctrl+C and Ctrl+Break reach the handlers while any is installed.
void ApplyCtrlDispositions()
{
    static std::once_flag started;
    if (!g_handlers.empty())
        std::call_once(started, [] {
            if (pipe2(g_ctrlPipe, O_CLOEXEC) == 0)
                std::thread(RunCtrlHandlers).detach();
        });
    struct sigaction caught {};
    caught.sa_handler = &OnCtrlSignal;
    caught.sa_flags = SA_RESTART;
    sigemptyset(&caught.sa_mask);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigaction(SIGINT, g_ignoreCtrlC ? &ignored : g_handlers.empty() ? &plain : &caught, nullptr);
    sigaction(SIGHUP, g_handlers.empty() ? &plain : &caught, nullptr);
}
}

bool ConsoleNeedsSession(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return false;
    const DWORD error = GetLastError();
    ObjectRef<ConsoleHandle> console(KernelObject::FromHandleAs<ConsoleHandle>(handle));
    SetLastError(error);
    return console && tcgetsid(console->Get().Slave()) < 0;
}

HANDLE OpenConsoleHandle(bool input)
{
    std::lock_guard<std::mutex> lock(g_consoleLock);
    if (g_console == nullptr)
    {
        g_console = Console::Create();
        if (g_console == nullptr)
            return INVALID_HANDLE_VALUE;
        g_console->AdoptAsControllingTerminal();
    }
    g_console->AddRef();
    SetLastError(ERROR_SUCCESS);
    return KernelObject::MakeHandle(new ConsoleHandle(g_console, input));
}
}

using namespace Platform;

namespace
{
// The terminal behind a console handle: the emulated console's, or a terminal that a standard stream of the
// process is (an administration tool reads a password without echo there); -1 when the handle is neither.
// output tells an output handle of the emulated console, whose modes are fixed.
int TerminalOf(HANDLE console, bool& output)
{
    output = false;
    if (ObjectRef<ConsoleHandle> handle(KernelObject::FromHandleAs<ConsoleHandle>(console)); handle)
    {
        output = !handle->IsInput();
        return handle->Get().Slave();
    }
    ObjectRef<FileObject> file(KernelObject::FromHandleAs<FileObject>(console));
    if (file && isatty(file->Fd()))
        return file->Fd();
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
}
}

BOOL GetConsoleMode(HANDLE console, LPDWORD mode)
{
    bool output = false;
    const int terminal = TerminalOf(console, output);
    if (terminal < 0 || mode == nullptr)
        return FALSE;
    if (output)
    {
        *mode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
        return TRUE;
    }
    termios settings {};
    if (tcgetattr(terminal, &settings) != 0)
    {
        SetLastErrorFromErrno();
        return FALSE;
    }
    *mode = (settings.c_lflag & ISIG ? ENABLE_PROCESSED_INPUT : 0) |
            (settings.c_lflag & ICANON ? ENABLE_LINE_INPUT : 0) | (settings.c_lflag & ECHO ? ENABLE_ECHO_INPUT : 0);
    return TRUE;
}

BOOL SetConsoleMode(HANDLE console, DWORD mode)
{
    bool output = false;
    const int terminal = TerminalOf(console, output);
    if (terminal < 0)
        return FALSE;
    if (output)
        return TRUE;
    termios settings {};
    if (tcgetattr(terminal, &settings) != 0)
    {
        SetLastErrorFromErrno();
        return FALSE;
    }
    const auto set = [&](tcflag_t flag, bool on) {
        settings.c_lflag = on ? settings.c_lflag | flag : settings.c_lflag & ~flag;
    };
    set(ISIG, mode & ENABLE_PROCESSED_INPUT);
    set(ICANON, mode & ENABLE_LINE_INPUT);
    set(ECHO, mode & ENABLE_ECHO_INPUT);
    if (tcsetattr(terminal, TCSANOW, &settings) != 0)
    {
        SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

BOOL WriteConsoleInputA(HANDLE input, const INPUT_RECORD* records, DWORD count, LPDWORD written)
{
    ObjectRef<ConsoleHandle> handle(KernelObject::FromHandleAs<ConsoleHandle>(input));
    if (!handle)
        return FALSE;
    if (!handle->IsInput() || (records == nullptr && count > 0))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    handle->Get().WriteInput(records, count);
    if (written != nullptr)
        *written = count;
    return TRUE;
}

BOOL GenerateConsoleCtrlEvent(DWORD ctrlEvent, DWORD)
{
    std::lock_guard<std::mutex> lock(g_consoleLock);
    if (g_console == nullptr || ctrlEvent > CTRL_BREAK_EVENT)
    {
        SetLastError(g_console == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const pid_t foreground = tcgetpgrp(g_console->Master());
    if (foreground <= 0)
    {
        SetLastErrorFromErrno();
        return FALSE;
    }
    if (ctrlEvent == CTRL_C_EVENT)
        return kill(-foreground, SIGINT) == 0 ? TRUE : (SetLastErrorFromErrno(), FALSE);
    kill(-foreground, SIGHUP);
    const pid_t session = tcgetsid(g_console->Master());
    if (session > 0 && session != foreground)
        kill(-session, SIGHUP);
    return TRUE;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    std::lock_guard<std::mutex> lock(g_handlersLock);
    if (handler == nullptr)
        g_ignoreCtrlC = add != FALSE;
    else if (add)
        g_handlers.push_back(handler);
    else
    {
        auto it = std::find(g_handlers.rbegin(), g_handlers.rend(), handler);
        if (it == g_handlers.rend())
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        g_handlers.erase(std::next(it).base());
    }
    ApplyCtrlDispositions();
    return TRUE;
}

BOOL FreeConsole()
{
    Console* console;
    {
        std::lock_guard<std::mutex> lock(g_consoleLock);
        console = g_console;
        g_console = nullptr;
    }
    if (console == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    console->Release();
    return TRUE;
}

BOOL GetConsoleScreenBufferInfo(HANDLE output, PCONSOLE_SCREEN_BUFFER_INFO info)
{
    ObjectRef<ConsoleHandle> handle(OutputConsole(output));
    if (!handle || info == nullptr)
        return FALSE;
    handle->Get().ScreenInfo(*info);
    return TRUE;
}

BOOL NotifyConsoleScreenChange(HANDLE output, HANDLE event)
{
    ObjectRef<ConsoleHandle> handle(OutputConsole(output));
    if (!handle)
        return FALSE;
    return handle->Get().NotifyChange(event) ? TRUE : FALSE;
}

BOOL NotifyConsoleScreenChangeCall(HANDLE output, PCONSOLE_CHANGE_ROUTINE call, void* context)
{
    ObjectRef<ConsoleHandle> handle(OutputConsole(output));
    if (!handle)
        return FALSE;
    handle->Get().NotifyChangeCall(call, context);
    return TRUE;
}

BOOL GetConsoleChangedRows(HANDLE output, SHORT* top, SHORT* bottom)
{
    ObjectRef<ConsoleHandle> handle(OutputConsole(output));
    if (!handle || top == nullptr || bottom == nullptr)
    {
        if (handle)
            SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    handle->Get().TakeChangedRows(*top, *bottom);
    return TRUE;
}

BOOL GetConsoleCursorInfo(HANDLE output, PCONSOLE_CURSOR_INFO info)
{
    ObjectRef<ConsoleHandle> handle(OutputConsole(output));
    if (!handle || info == nullptr)
        return FALSE;
    info->dwSize = 25;
    info->bVisible = handle->Get().CursorVisible() ? TRUE : FALSE;
    return TRUE;
}

BOOL SetConsoleCursorPosition(HANDLE output, COORD position)
{
    ObjectRef<ConsoleHandle> handle(OutputConsole(output));
    if (!handle)
        return FALSE;
    const COORD buffer = handle->Get().Buffer();
    if (position.X < 0 || position.Y < 0 || position.X >= buffer.X || position.Y >= buffer.Y)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    handle->Get().MoveCursor(position);
    return TRUE;
}

namespace
{
// Reads the region (clipped to the buffer and to the caller's array) into the array, as characters of one form.
BOOL ReadOutput(HANDLE output, PCHAR_INFO buffer, COORD bufferSize, COORD bufferCoord, PSMALL_RECT region,
                bool wide)
{
    ObjectRef<ConsoleHandle> handle(OutputConsole(output));
    if (!handle)
        return FALSE;
    if (buffer == nullptr || region == nullptr || bufferCoord.X < 0 || bufferCoord.Y < 0 ||
        bufferCoord.X >= bufferSize.X || bufferCoord.Y >= bufferSize.Y)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const COORD size = handle->Get().Buffer();
    const SHORT left = std::max<SHORT>(region->Left, 0);
    const SHORT top = std::max<SHORT>(region->Top, 0);
    const SHORT right = std::min<SHORT>({region->Right, static_cast<SHORT>(size.X - 1),
                                         static_cast<SHORT>(left + bufferSize.X - bufferCoord.X - 1)});
    const SHORT bottom = std::min<SHORT>({region->Bottom, static_cast<SHORT>(size.Y - 1),
                                          static_cast<SHORT>(top + bufferSize.Y - bufferCoord.Y - 1)});
    if (left > right || top > bottom)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    handle->Get().ReadCells(top, left, static_cast<SHORT>(bottom - top + 1), static_cast<SHORT>(right - left + 1),
                            [&](SHORT row, SHORT column, const CHAR_INFO& cell, char32_t character) {
                                CHAR_INFO& target = buffer[(bufferCoord.Y + row - top) * bufferSize.X +
                                                           bufferCoord.X + column - left];
                                target = cell;
                                if (wide)
                                    target.Char.UnicodeChar =
                                        character < 0x10000 ? static_cast<WCHAR>(character) : u'?';
                                else
                                    target.Char.AsciiChar = character < 0x80 ? static_cast<CHAR>(character) : '?';
                            });
    *region = {left, top, right, bottom};
    return TRUE;
}
}

BOOL ReadConsoleOutputA(HANDLE output, PCHAR_INFO buffer, COORD bufferSize, COORD bufferCoord, PSMALL_RECT region)
{
    return ReadOutput(output, buffer, bufferSize, bufferCoord, region, false);
}

BOOL ReadConsoleOutputW(HANDLE output, PCHAR_INFO buffer, COORD bufferSize, COORD bufferCoord, PSMALL_RECT region)
{
    return ReadOutput(output, buffer, bufferSize, bufferCoord, region, true);
}

BOOL ReadConsoleOutputCharacterA(HANDLE output, LPSTR characters, DWORD length, COORD readCoord, LPDWORD read)
{
    ObjectRef<ConsoleHandle> handle(OutputConsole(output));
    if (!handle)
        return FALSE;
    const COORD size = handle->Get().Buffer();
    if ((characters == nullptr && length > 0) || readCoord.X < 0 || readCoord.Y < 0 || readCoord.X >= size.X ||
        readCoord.Y >= size.Y)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Reading runs on from row to row and stops at the end of the buffer.
    const DWORD available = static_cast<DWORD>((size.Y - readCoord.Y) * size.X - readCoord.X);
    const DWORD count = std::min(length, available);
    const SHORT rows = static_cast<SHORT>((readCoord.X + count + size.X - 1) / size.X);
    DWORD done = 0;
    handle->Get().ReadCells(readCoord.Y, 0, rows, size.X, [&](SHORT row, SHORT column, const CHAR_INFO&, char32_t c) {
        const DWORD index = static_cast<DWORD>((row - readCoord.Y) * size.X + column - readCoord.X);
        if ((row > readCoord.Y || column >= readCoord.X) && index < count)
        {
            characters[index] = c < 0x80 ? static_cast<char>(c) : '?';
            ++done;
        }
    });
    if (read != nullptr)
        *read = done;
    return TRUE;
}

BOOL WriteConsoleOutputCharacterA(HANDLE output, const char* characters, DWORD length, COORD writeCoord,
                                  LPDWORD written)
{
    ObjectRef<ConsoleHandle> handle(OutputConsole(output));
    if (!handle)
        return FALSE;
    const COORD size = handle->Get().Buffer();
    if ((characters == nullptr && length > 0) || writeCoord.X < 0 || writeCoord.Y < 0 || writeCoord.X >= size.X ||
        writeCoord.Y >= size.Y)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD done = handle->Get().WriteCharacters(characters, length, writeCoord);
    if (written != nullptr)
        *written = done;
    return TRUE;
}

COORD GetLargestConsoleWindowSize(HANDLE output)
{
    ObjectRef<ConsoleHandle> handle(OutputConsole(output));
    if (!handle)
        return COORD {0, 0};
    return COORD {kLargestColumns, kLargestRows};
}

BOOL SetConsoleScreenBufferSize(HANDLE output, COORD size)
{
    ObjectRef<ConsoleHandle> handle(OutputConsole(output));
    if (!handle)
        return FALSE;
    if (!handle->Get().SetBuffer(size))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL SetConsoleWindowInfo(HANDLE output, BOOL absolute, const SMALL_RECT* window)
{
    ObjectRef<ConsoleHandle> handle(OutputConsole(output));
    if (!handle)
        return FALSE;
    if (window == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CONSOLE_SCREEN_BUFFER_INFO info;
    handle->Get().ScreenInfo(info);
    SMALL_RECT target = *window;
    if (!absolute)
        target = {static_cast<SHORT>(info.srWindow.Left + window->Left),
                  static_cast<SHORT>(info.srWindow.Top + window->Top),
                  static_cast<SHORT>(info.srWindow.Right + window->Right),
                  static_cast<SHORT>(info.srWindow.Bottom + window->Bottom)};
    // The window cannot scroll over the buffer: it always starts at its top left corner.
    if (target.Left != 0 || target.Top != 0 ||
        !handle->Get().SetWindow(static_cast<SHORT>(target.Right + 1), static_cast<SHORT>(target.Bottom + 1)))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

/*
 * Checks the functions that carry values between a dialog's controls and a caller's variables, and
 * the validators that can refuse them. Each test passes its exchange as a function to
 * ExchangeDialog, which runs it once to load the controls when it is created and again on each
 * UpdateData(TRUE) to save. SaveFromEdit holds the common rule for a refused save: UpdateData
 * gives FALSE, exactly one box appears and the focus goes to the control. BoxRecorder answers
 * these boxes, so it must be alive during each save that may fail.
 */
#include "GuiTest.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/WidgetText.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"
#include "TestSystemRoot.h"
#include "Win32/Text.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr int kEdit = 201;
constexpr int kLines = 202;
constexpr int kOther = 203;

void BuildExchange(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    // The other field comes first, so that the focus has somewhere to be besides the field under
    // test.
    for (int id : {kOther, kEdit})
    {
        auto* edit = new QLineEdit(window);
        SetDlgCtrlID(edit, id);
        layout->addWidget(edit);
    }
    auto* lines = new QPlainTextEdit(window);
    SetDlgCtrlID(lines, kLines);
    layout->addWidget(lines);
}
DRAVIK_DIALOG_TEMPLATE(6101, u"Exchange", WS_CAPTION, BuildExchange);

// A dialog whose exchange is the test's; its window lives while the test runs.
class ExchangeDialog : public CDialog
{
public:
    // The function is stored before the body runs, because Create already calls DoDataExchange to
    // load the controls. Variables that the function refers to must therefore be set before the
    // dialog is made and must outlive it.
    explicit ExchangeDialog(std::function<void(CDataExchange*)> exchange)
        : CDialog(6101), m_exchange(std::move(exchange))
    {
        TestApplication();
        Create(6101);
        GetWidget()->show();
    }

    void DoDataExchange(CDataExchange* exchange) override
    {
        if (m_exchange)
            m_exchange(exchange);
    }

    QLineEdit* Edit() { return Control<QLineEdit>(GetWidget(), kEdit); }

private:
    std::function<void(CDataExchange*)> m_exchange;
};

// Records the message boxes of one test and answers OK.
struct BoxRecorder
{
    // The answerer keeps the address of this object, so the recorder must not be copied or moved
    // while it is installed.
    BoxRecorder()
    {
        SetMessageBoxAnswerer([this](const MessageBoxRequest& request) {
            texts.push_back(request.text);
            types.push_back(request.type);
            return IDOK;
        });
    }
    ~BoxRecorder() { SetMessageBoxAnswerer(nullptr); }

    std::vector<std::u16string> texts;
    std::vector<UINT> types;
};

// Saves the text typed into the edit box; a failure must have shown one box and focused the box.
bool SaveFromEdit(ExchangeDialog& dialog, const char* text, BoxRecorder& boxes, bool enabled = true)
{
    dialog.Edit()->setText(QString::fromUtf8(text));
    dialog.Edit()->setEnabled(enabled);
    // The focus is moved away first; otherwise finding it on the edit box after a failure would
    // prove nothing.
    Control<QLineEdit>(dialog.GetWidget(), kOther)->setFocus();
    const size_t before = boxes.texts.size();
    const bool saved = dialog.UpdateData(TRUE) != FALSE;
    // A successful save must not show a box at all.
    EXPECT_EQ(boxes.texts.size(), before + (saved ? 0 : 1)) << text;
    if (!saved)
    {
        EXPECT_EQ(dialog.GetWidget()->focusWidget(), dialog.Edit()) << text;
    }
    return saved;
}

TEST(DataExchange, PortsAreFrom1OrTheMinimumTo65535)
{
    struct Case
    {
        const char* text;
        unsigned short minimum;
        bool saved;
        unsigned short port;
    };
    // A refused text leaves the port at 22. 65536 is one more than 16 bits can hold, 1023 fails
    // only because the minimum is 1024, and 22x is refused whole, not read as 22. Spaces around
    // the number are allowed.
    const Case cases[] = {{"0", 1, false, 22},     {"1", 1, true, 1},         {"65535", 1, true, 65535},
                          {"65536", 1, false, 22}, {"1023", 1024, false, 22}, {"1024", 1024, true, 1024},
                          {"22x", 1, false, 22},   {" 8022 ", 1, true, 8022}};
    BoxRecorder boxes;
    for (const Case& c : cases)
    {
        unsigned short port = 22;
        ExchangeDialog dialog([&](CDataExchange* exchange) { DDX_Port(exchange, kEdit, port, c.minimum); });
        EXPECT_EQ(SaveFromEdit(dialog, c.text, boxes), c.saved) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    EXPECT_EQ(boxes.texts[0], u"Enter a whole number from 1 to 65535.");
    // The boxes come from the refused cases only: "0", "65536", "1023", "22x". Index 2 is
    // therefore the case with the minimum 1024.
    EXPECT_EQ(boxes.texts[2], u"Enter a whole number from 1024 to 65535.");
    EXPECT_EQ(boxes.types[0], MB_ICONEXCLAMATION);
}

TEST(DataExchange, LineListsJoinWithCrLfAndSplitAtEveryRunOfBreaks)
{
    VStringArray lines;
    lines.Add(VUnicodeString(u"first"));
    lines.Add(VUnicodeString(u"second"));
    ExchangeDialog dialog([&](CDataExchange* exchange) { DDX_Text(exchange, kLines, lines); });
    auto* edit = Control<QPlainTextEdit>(dialog.GetWidget(), kLines);
    EXPECT_EQ(edit->toPlainText(), QStringLiteral("first\nsecond"));
    // The widget itself parts lines with a lone line feed; GetWidgetText turns it into CR LF.
    EXPECT_EQ(GetWidgetText(edit), CStringW(u"first\r\nsecond"));

    edit->setPlainText(QStringLiteral("\none\n\n  two\n\n"));
    ASSERT_TRUE(dialog.UpdateData(TRUE));
    // The two new lines replace the old two and are not added to them. Empty lines at the start,
    // in the middle and at the end are dropped, but the spaces before "two" stay.
    ASSERT_EQ(lines.GetCount(), 2u);
    EXPECT_EQ(lines[0], VUnicodeString(u"one"));
    EXPECT_EQ(lines[1], VUnicodeString(u"  two"));
}

// A disabled control never fails: it gives the number its text begins with, else 0; an enabled one is checked.
TEST(DataExchange, EnabledTextReadsDisabledControlsWithoutComplaint)
{
    struct Case
    {
        const char* text;
        bool enabled;
        bool saved;
        int signedValue;
        unsigned long unsignedValue;
    };
    // 99999999999 is too large for an int and gives 0, yet fits the 64-bit unsigned long. A
    // disabled -5 gives 0 when read as unsigned. 7 is the starting value, so it marks a variable
    // that a refused save left alone.
    const Case cases[] = {
        {"42abc", false, true, 42, 42},   {"abc", false, true, 0, 0},     {"-5", false, true, -5, 0},
        {"  17", false, true, 17, 17},    {"99999999999", false, true, 0, 99999999999ul},
        {"42abc", true, false, 7, 7},     {"-5", true, true, -5, 7},
    };
    BoxRecorder boxes;
    for (const Case& c : cases)
    {
        int signedValue = 7;
        ExchangeDialog signedDialog([&](CDataExchange* exchange) { VDDX_EnabledText(exchange, kEdit, signedValue); });
        EXPECT_EQ(SaveFromEdit(signedDialog, c.text, boxes, c.enabled), c.saved) << c.text;
        EXPECT_EQ(signedValue, c.signedValue) << c.text;

        unsigned long unsignedValue = 7;
        ExchangeDialog unsignedDialog(
            [&](CDataExchange* exchange) { VDDX_EnabledText(exchange, kEdit, unsignedValue); });
        const bool unsignedSaved = SaveFromEdit(unsignedDialog, c.text, boxes, c.enabled);
        // The table's saved column is for the signed type. An enabled "-5" is fine there but must
        // be refused as unsigned, the one case where the two differ.
        EXPECT_EQ(unsignedSaved, c.saved && !(c.enabled && c.text[0] == '-')) << c.text;
        EXPECT_EQ(unsignedValue, c.unsignedValue) << c.text;
    }
    // unsigned int is a separate type to read into and must treat a negative text the same way.
    unsigned int narrow = 7;
    ExchangeDialog narrowDialog([&](CDataExchange* exchange) { VDDX_EnabledText(exchange, kEdit, narrow); });
    EXPECT_TRUE(SaveFromEdit(narrowDialog, "-5", boxes, false));
    EXPECT_EQ(narrow, 0u);
}

TEST(DataExchange, ReservedDeviceNamesAreRefusedAsHostNames)
{
    struct Case
    {
        const char16_t* name;
        bool reserved;
    };
    // Case is ignored and only the part before the first dot counts, so Com1.txt is judged as
    // Com1. COM and LPT are reserved with a single digit, so COM10 and LPT10 pass, and CONSOLE
    // merely begins like CON.
    const Case cases[] = {{u"nul", true},      {u"Com1.txt", true}, {u"clock$", true},    {u"LPT9", true},
                          {u"CONSOLE", false}, {u"COM10", false},   {u"LPT10", false},    {u"server", false},
                          {u"con.", true},     {u"", false},        {u"aux.example", true}};
    BoxRecorder boxes;
    for (const Case& c : cases)
    {
        EXPECT_EQ(IsReservedDeviceName(c.name), c.reserved);
        // The name comes from the case and not from the edit box, which is left empty; kEdit only
        // says where the focus goes.
        ExchangeDialog dialog([&](CDataExchange* exchange) { VDDV_ValidateHostName(exchange, kEdit, c.name); });
        EXPECT_EQ(SaveFromEdit(dialog, "", boxes), !c.reserved);
    }
    EXPECT_EQ(boxes.texts.front(), u"nul is a reserved device name on Windows and cannot be used as a hostname.");
}

TEST(DataExchange, ConfigFoldersAreMadeAndMustTakeAFile)
{
    // The process id keeps test runs that happen at the same time out of each other's folder.
    const std::filesystem::path root = std::filesystem::temp_directory_path() / ("panelkit-" + std::to_string(getpid()));
    const std::filesystem::path nested = root / "one" / "two";
    CStringW folder(std::u16string(nested.u16string()));
    BoxRecorder boxes;
    ExchangeDialog dialog([&](CDataExchange* exchange) { VDDV_ValidateConfigFolder(exchange, folder, kEdit); });
    // The check makes both missing levels, "one" and "two".
    ASSERT_TRUE(dialog.UpdateData(TRUE));
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_TRUE(std::filesystem::is_empty(nested)) << "the test file is gone";
    EXPECT_TRUE(boxes.texts.empty());

    // A folder the account may not write: the access message, at the control. The check runs with the file-system
    // identity of an account other than the folder's owner, whom the folder's mode keeps out.
    chmod(nested.c_str(), 0755);
    const uid_t owner = geteuid();
    const uid_t stranger = owner == 0 ? 65534 : owner + 1;
    // Mode 0755 lets others read but not write, so the test file cannot be made. When root gives
    // up file-system id 0, it also loses the power to pass over file modes, so the mode counts for
    // it too.
    setfsuid(stranger);
    VUnicodeString path(static_cast<const WCHAR*>(folder));
    VReportMessageParams error;
    const bool valid = IsValidConfigFolder(path, error);
    const bool saved = SaveFromEdit(dialog, "", boxes);
    // Put back before the expectations, and above all before remove_all, which needs the owner's
    // right to delete.
    setfsuid(owner);
    EXPECT_FALSE(valid);
    EXPECT_EQ(error.GetMessageId(), 0xE133000Bu);
    EXPECT_FALSE(saved);
    EXPECT_EQ(boxes.texts.back(), u"Access to the following folder is denied:\r\n\r\n'" + folder.Text() +
                                      u"'\r\n\r\nPlease choose another folder.");
    EXPECT_EQ(boxes.types.back(), MB_ICONEXCLAMATION);
    std::filesystem::remove_all(root);
}
}

namespace
{
// "capi::" skips the file test (the store decides); a path must name a file, then the certificate must load.
TEST(DataExchange, CertificatePathsMustNameALoadableCertificate)
{
    BoxRecorder boxes;
    const std::string missing = TestSystemRoot() + "/missing.pfx";
    const std::string notACertificate = TestSystemRoot() + "/text.pfx";
    // The stream is a temporary, so the file is written and closed at the end of this line, before
    // a case reads it.
    std::ofstream(notACertificate) << "text";
    struct Case
    {
        std::string path;
        bool valid;
        const char16_t* message;
    };
    // A path of spaces counts as no certificate and is accepted. A refused case with a null
    // message is the missing file, whose message holds the path and is put together below.
    const Case cases[] = {
        {"   ", true, nullptr},
        {missing, false, nullptr},
        {notACertificate, false, u"The specified certificate is not valid.\r\n"},
        {"capi::My::nobody", false, u"The specified certificate is not valid.\r\n"},
    };
    for (const Case& c : cases)
    {
        const std::u16string path = Utf8ToUtf16(c.path);
        ExchangeDialog dialog(
            [&](CDataExchange* exchange) { VDDV_ValidateCertificatePath(exchange, kEdit, path.c_str(), nullptr); });
        EXPECT_EQ(SaveFromEdit(dialog, "", boxes), c.valid) << c.path;
        if (c.message != nullptr)
        {
            EXPECT_EQ(boxes.texts.back(), c.message);
        }
        else if (!c.valid)
        {
            EXPECT_EQ(boxes.texts.back(), u"The file '" + path + u"' was not found.");
        }
    }
}
}

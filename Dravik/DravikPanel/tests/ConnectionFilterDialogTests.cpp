// The rule dialog of the filter pages as the administrator fills it: the rule text it gives, the input it refuses
// with one message and the field that then has the focus, and what it shows of a rule being edited. The address
// and mask checks are the ones every address dialog of the panel shares.
#include "AddressValidation.h"
#include "ConnectionFilterDialog.h"

#include "PanelTestDialog.h"

#include "Config/ConnectionFilterList.h"
#include "IO/VReportMessageParams.h"
#include "UiSupportMessages.h"

#include <QComboBox>
#include <QLabel>
#include <QRadioButton>

#include <memory>

namespace
{
// Treats the rule dialog as a function from typed input to rule text. Enter takes a Fields, fills
// a fresh dialog from a queued lambda, presses OK and returns an Outcome, which holds either the
// rule or the message and the focus of a refusal, so a table of cases can be checked in one loop.
// The second test starts from an existing rule and switches type and port choice by hand, and the
// last one calls the shared port range check directly, without a dialog.
struct Fields
{
    int mode;
    bool deny;
    // Used directly as the index of the type box, so the box's entries must keep the order of the
    // dialog's type constants.
    int type;
    const char* address;
    const char* mask;
    // Has no effect in connection mode, where Enter leaves the port choice alone.
    bool onePort;
    const char* port;
    const char* comment;
};

struct Outcome
{
    // The rule text after OK, empty when the dialog refused.
    std::string rule;
    // Every message box raised while the dialog ran, in order; a refusal must give exactly one.
    std::vector<std::string> messages;
    // The control that had the focus after the refusal.
    int focus = 0;
};

void Choose(QWidget* dialog, int id)
{
    // click() emits clicked as a user's click does, while setChecked would emit only toggled.
    Control<QRadioButton>(dialog, id)->click();
}

// Fills a new rule's fields and presses OK; a refused rule is cancelled after its message.
Outcome Enter(const Fields& fields)
{
    Outcome outcome;
    // Answers each message at once, as otherwise the box would wait for a user. It writes to the
    // local outcome, so it is removed again before Enter returns.
    SetMessageBoxAnswerer([&](const MessageBoxRequest& request) {
        outcome.messages.push_back(QString::fromStdU16String(request.text).toStdString());
        return IDOK;
    });
    ConnectionFilterDialog dialog(fields.mode, nullptr);
    WhenRunning([&] {
        QWidget* window = dialog.GetWidget();
        QApplication::setActiveWindow(window);
        Choose(window, fields.deny ? IDC_FILTER_DENY : IDC_FILTER_ALLOW);
        Control<QComboBox>(window, IDC_FILTER_TYPE)->setCurrentIndex(fields.type);
        Control<QLineEdit>(window, IDC_FILTER_ADDRESS)->setText(QString::fromUtf8(fields.address));
        Control<QLineEdit>(window, IDC_FILTER_MASK)->setText(QString::fromUtf8(fields.mask));
        if (fields.mode == PortForwardFilterMode)
            Choose(window, fields.onePort ? IDC_FILTER_ONE_PORT : IDC_FILTER_ANY_PORT);
        // Filled in for either mode and either port choice, so that the cases can show when a port
        // is ignored.
        Control<QLineEdit>(window, IDC_FILTER_PORT)->setText(QString::fromUtf8(fields.port));
        Control<QLineEdit>(window, IDC_FILTER_COMMENT)->setText(QString::fromUtf8(fields.comment));
        Control<QPushButton>(window, IDOK)->click();
        // An accepted rule has closed the window, and focus stays 0. A refused one leaves it open
        // for the lines below.
        if (!window->isVisible())
            return;
        // Read before Cancel closes the window. click() on OK does not move the focus itself.
        outcome.focus = GetDlgCtrlID(window->focusWidget());
        Control<QPushButton>(window, IDCANCEL)->click();
    });
    if (dialog.DoModal() == IDOK)
        outcome.rule = Utf8(dialog.GetRuleText());
    SetMessageBoxAnswerer(nullptr);
    return outcome;
}

const char* const kNotNumeric = "The IP address is not a valid numeric address.";
const char* const kNotValid = "The filter is not valid.";
const char* const kMaskEmpty = "The mask cannot be empty.";
const char* const kMaskNotValid = "The mask is not valid.";
} // namespace

TEST(ConnectionFilterDialog, GivesTheRuleTextOfItsFieldsOrRefusesThemWithOneMessage)
{
    enum
    {
        Ip = ConnectionFilterDialog::IpAddressType,
        Host = ConnectionFilterDialog::HostnameType,
        Net = ConnectionFilterDialog::NetmaskType,
        Domain = ConnectionFilterDialog::DomainType
    };
    const int forward = PortForwardFilterMode;
    const int connection = ConnectionFilterMode;
    // One character more than the comment may have.
    const std::string longComment(129, 'c');
    const struct
    {
        Fields fields;
        const char* rule;
        // Null marks an accepted case, for which no message may appear; rule is null for the
        // refused ones.
        const char* message;
        int focus;
    } cases[] = {
        {{forward, false, Ip, "192.168.0.10", "", false, "", ""}, "I,allow,192.168.0.10,0", nullptr, 0},
        {{forward, true, Net, "10.0.0.0", "255.0.0.0", true, "22", "lab"}, "N,deny,10.0.0.0/255.0.0.0,22,lab", nullptr, 0},
        // The comment is the rest of the text, commas and all; names are taken as typed.
        {{forward, false, Domain, "*.example.com", "", false, "", "a, b"}, "D,allow,*.example.com,0,a, b", nullptr, 0},
        {{forward, true, Host, "gw.example.com", "", true, "8080", ""}, "H,deny,gw.example.com,8080", nullptr, 0},
        {{forward, true, Host, "", "", false, "", ""}, nullptr, kNotValid, IDC_FILTER_ADDRESS},
        {{forward, false, Domain, "example.com", "", false, "", ""}, nullptr, kNotValid, IDC_FILTER_ADDRESS},
        // A port out of range counts only when it is chosen.
        {{forward, false, Ip, "10.0.0.1", "", true, "70000", ""}, nullptr, kNotValid, IDC_FILTER_ADDRESS},
        {{forward, false, Ip, "10.0.0.1", "", false, "70000", ""}, "I,allow,10.0.0.1,0", nullptr, 0},
        // Connections have no port: the group is hidden and the port is 0.
        {{connection, false, Ip, "::1", "", false, "22", ""}, "I,allow,::1,0", nullptr, 0},
        {{forward, false, Ip, "fe80::1", "", false, "", ""}, "I,allow,fe80::1,0", nullptr, 0},
        {{forward, false, Ip, "192.168.1", "", false, "", ""}, nullptr, kNotNumeric, IDC_FILTER_ADDRESS},
        {{forward, false, Ip, "10.1", "", false, "", ""}, nullptr, kNotNumeric, IDC_FILTER_ADDRESS},
        {{forward, false, Ip, "server", "", false, "", ""}, nullptr, kNotNumeric, IDC_FILTER_ADDRESS},
        {{forward, false, Ip, "", "", false, "", ""}, nullptr, kNotNumeric, IDC_FILTER_ADDRESS},
        {{forward, false, Net, "10.0.0.0", "255.255.255.0", false, "", ""}, "N,allow,10.0.0.0/255.255.255.0,0", nullptr, 0},
        {{forward, false, Net, "10.0.0.0", "255.255.255.255", false, "", ""}, nullptr, kMaskNotValid, IDC_FILTER_MASK},
        {{forward, false, Net, "10.0.0.0", "", false, "", ""}, nullptr, kMaskEmpty, IDC_FILTER_MASK},
        {{forward, false, Net, "10.0.0", "", false, "", ""}, nullptr, kNotNumeric, IDC_FILTER_ADDRESS},
        {{forward, false, Net, "fe80::", "64", false, "", ""}, "N,allow,fe80::/64,0", nullptr, 0},
        {{forward, false, Net, "fe80::", "129", false, "", ""}, nullptr, kMaskNotValid, IDC_FILTER_MASK},
        {{forward, false, Net, "fe80::", "64x", false, "", ""}, nullptr, kMaskNotValid, IDC_FILTER_MASK},
        {{forward, false, Ip, "10.0.0.1", "", false, "", longComment.c_str()},
         nullptr,
         "Enter no more than 128 characters.",
         IDC_FILTER_COMMENT},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.fields.address) + "/" + c.fields.mask + " port " + c.fields.port);
        // The order of the checks shows in the case "10.0.0" with an empty mask: both fields are
        // wrong, but only the address is reported.
        const Outcome outcome = Enter(c.fields);
        EXPECT_EQ(outcome.rule, c.rule != nullptr ? c.rule : "");
        if (c.message == nullptr)
        {
            EXPECT_TRUE(outcome.messages.empty());
            continue;
        }
        // Fatal, because the next line reads the first message.
        ASSERT_EQ(outcome.messages.size(), 1u);
        EXPECT_EQ(outcome.messages[0], c.message);
        EXPECT_EQ(outcome.focus, c.focus);
    }
}

TEST(ConnectionFilterDialog, ShowsTheRuleBeingEditedAndFollowsTheTypeAndPortChoice)
{
    // The entry is owned here and outlives the dialog, which is given only the pointer. Its
    // comment contains a comma: the text is split at the first four only, so "lab, east" stays
    // whole.
    const std::unique_ptr<ConnectionFilterListEntry> network(
        ConnectionFilterListEntry::Create(u"N,deny,10.1.0.0/255.255.0.0,8080,lab, east"));
    ASSERT_TRUE(network->IsValid());
    ConnectionFilterDialog edit(PortForwardFilterMode, network.get());
    WhenRunning([&] {
        QWidget* window = edit.GetWidget();
        EXPECT_EQ(window->windowTitle(), QStringLiteral("Edit Port Forward Filter"));
        EXPECT_TRUE(Control<QRadioButton>(window, IDC_FILTER_DENY)->isChecked());
        EXPECT_EQ(Control<QComboBox>(window, IDC_FILTER_TYPE)->currentIndex(), ConnectionFilterDialog::NetmaskType);
        EXPECT_EQ(Control<QLabel>(window, IDC_FILTER_ADDRESS_LABEL)->text(), QStringLiteral("Net&work:"));
        EXPECT_EQ(Control<QLineEdit>(window, IDC_FILTER_ADDRESS)->text(), QStringLiteral("10.1.0.0"));
        // isHidden asks for the field's own state, whether or not its parents are visible.
        EXPECT_FALSE(Control<QLineEdit>(window, IDC_FILTER_MASK)->isHidden());
        EXPECT_EQ(Control<QLineEdit>(window, IDC_FILTER_MASK)->text(), QStringLiteral("255.255.0.0"));
        EXPECT_TRUE(Control<QRadioButton>(window, IDC_FILTER_ONE_PORT)->isChecked());
        EXPECT_TRUE(Control<QLineEdit>(window, IDC_FILTER_PORT)->isEnabled());
        EXPECT_EQ(Control<QLineEdit>(window, IDC_FILTER_PORT)->text(), QStringLiteral("8080"));
        EXPECT_EQ(Control<QLineEdit>(window, IDC_FILTER_COMMENT)->text(), QStringLiteral("lab, east"));
        // Any port disables the port's edit and keeps its text; the rule then has port 0.
        Choose(window, IDC_FILTER_ANY_PORT);
        EXPECT_FALSE(Control<QLineEdit>(window, IDC_FILTER_PORT)->isEnabled());
        EXPECT_EQ(Control<QLineEdit>(window, IDC_FILTER_PORT)->text(), QStringLiteral("8080"));
        // Another type hides the mask and names the address for itself.
        Control<QComboBox>(window, IDC_FILTER_TYPE)->setCurrentIndex(ConnectionFilterDialog::HostnameType);
        EXPECT_TRUE(Control<QLineEdit>(window, IDC_FILTER_MASK)->isHidden());
        EXPECT_EQ(Control<QLabel>(window, IDC_FILTER_ADDRESS_LABEL)->text(), QStringLiteral("&Hostname:"));
        // Changing the type does not make a network address a host name, so the test types a new
        // one.
        Control<QLineEdit>(window, IDC_FILTER_ADDRESS)->setText(QStringLiteral("gw.example.com"));
        Control<QPushButton>(window, IDOK)->click();
    });
    ASSERT_EQ(edit.DoModal(), IDOK);
    // The type letter, the address and the port have changed, and the mask is gone with the
    // network type. Deny and the comment come unchanged from the rule that was edited.
    EXPECT_EQ(Utf8(edit.GetRuleText()), "H,deny,gw.example.com,0,lab, east");

    // Without an entry the dialog starts a new rule: allow, an IP address and no mask. In
    // connection mode the port group is hidden as well.
    ConnectionFilterDialog add(ConnectionFilterMode, nullptr);
    WhenRunning([&] {
        QWidget* window = add.GetWidget();
        EXPECT_EQ(window->windowTitle(), QStringLiteral("Add Connection Filter"));
        EXPECT_TRUE(Control<QRadioButton>(window, IDC_FILTER_ALLOW)->isChecked());
        EXPECT_EQ(Control<QLabel>(window, IDC_FILTER_ADDRESS_LABEL)->text(), QStringLiteral("&IP address:"));
        EXPECT_TRUE(Control<QLineEdit>(window, IDC_FILTER_MASK)->isHidden());
        EXPECT_TRUE(FindDlgItem(window, IDC_FILTER_PORT_GROUP)->isHidden());
        EXPECT_NE(Control<QLabel>(window, IDC_FILTER_EXPLANATION)->text().indexOf(QStringLiteral("connections requests")),
                  -1);
        Control<QPushButton>(window, IDCANCEL)->click();
    });
    EXPECT_EQ(add.DoModal(), IDCANCEL);
}

TEST(AddressValidation, PortRangesFromOneTo65535WithTheMinimumFirst)
{
    const struct
    {
        DWORD minimum;
        DWORD maximum;
        // 0 stands for a valid range.
        DWORD message;
    } cases[] = {{1, 65535, 0},
                 {80, 80, 0},
                 {0, 10, MSG_PORT_OUT_OF_RANGE},
                 {10, 70000, MSG_PORT_OUT_OF_RANGE},
                 {65536, 65536, MSG_PORT_OUT_OF_RANGE},
                 {2000, 1000, MSG_PORT_RANGE_REVERSED}};
    // Both ends must lie within 1 to 65535: 0-10 fails at the minimum, 10-70000 at the maximum. A
    // range of one port such as 80-80 is valid, and 2000-1000 has two valid ports in the wrong
    // order, which has its own message.
    for (const auto& c : cases)
    {
        // Starts with id 0, so a valid range must leave it unset.
        VReportMessageParams message(0);
        EXPECT_EQ(ValidatePortRange(c.minimum, c.maximum, &message), c.message == 0) << c.minimum << "-" << c.maximum;
        EXPECT_EQ(message.GetMessageId(), c.message) << c.minimum << "-" << c.maximum;
    }
    VReportMessageParams reversed(MSG_PORT_RANGE_REVERSED);
    // The line break at the end belongs to the message text, so code that shows it gets it too.
    EXPECT_EQ(std::u16string(reversed.GetText()),
              u"The minimum value for the port range must be less than or equal to the maximum value.\r\n");
}

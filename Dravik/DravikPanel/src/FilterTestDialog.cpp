/*
 * Checks a host and port against the connection filters while a small dialog shows. StartTest
 * hands a host that converts directly to an address straight to OnHostname, and has other hosts
 * resolved first, with OnHostname as the callback. If the filters need a host name, OnHostname
 * asks for one reverse lookup and is called again with its answer. Finish and OnCancel both set
 * m_finished, which makes a late answer do nothing.
 */
#include "FilterTestDialog.h"

#include "ServerControlPanelApp.h"
#include "WindowHostnameResolver.h"

#include "SocketsMessages.h"

#include "Config/ConnectionFilterList.h"
#include "Core/VString.h"
#include "IO/IInternetAddress.h"
#include "IO/VReportMessageParams.h"
#include "IO/VThreadPool.h"
#include "Mfc/DialogTemplate.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace
{
// getaddrinfo's flag for names in the local code page, and TCP.
constexpr int kLookupFlags = 0x8000;
constexpr int kTcp = 6;

void BuildFilterTestDialog(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* host = new QLabel(QStringLiteral("Resolving hostname:"), window);
    SetDlgCtrlID(host, IDC_FILTER_TEST_HOST);
    layout->addWidget(host);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), window);
    SetDlgCtrlID(cancel, IDCANCEL);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
}
DRAVIK_DIALOG_TEMPLATE(1012, u"Testing...", WS_CAPTION, BuildFilterTestDialog);

// Gives 0 for an empty text, "all", a text without a leading number, or a number above 65535.
// Leading blanks are skipped and whatever follows the digits is ignored, so " 80x" gives 80. The
// limit is checked at each digit, so a long number cannot overflow: "65536" goes from 6553 to
// 65536 and returns 0.
USHORT ParsePortText(const VUnicodeString& text)
{
    if (text.IsEmpty() || text == VUnicodeString(u"all"))
        return 0;
    size_t i = 0;
    while (i < text.GetLength() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    if (i == text.GetLength() || text[i] < u'0' || text[i] > u'9')
        return 0;
    unsigned value = 0;
    for (; i < text.GetLength() && text[i] >= u'0' && text[i] <= u'9'; ++i)
    {
        value = value * 10 + static_cast<unsigned>(text[i] - u'0');
        if (value > 65535)
            return 0;
    }
    return static_cast<USHORT>(value);
}
} // namespace

FilterTestDialog::FilterTestDialog(const ConnectionFilterList* filters, const VUnicodeString& host,
                                   const VUnicodeString& portText, CWnd* parent)
    : VDialog(IDD_FILTER_TEST, nullptr, parent), m_filters(filters), m_host(host), m_port(ParsePortText(portText))
{
}

FilterTestDialog::~FilterTestDialog()
{
    if (m_resolver != nullptr)
        m_resolver->Release();
}

BOOL FilterTestDialog::OnInitDialog()
{
    VDialog::OnInitDialog();
    CStringW text(u"Resolving hostname: ");
    text += static_cast<const WCHAR*>(m_host);
    GetDlgItem(IDC_FILTER_TEST_HOST)->SetWindowText(text);
    // The test starts once the window shows, so that its answer can end it.
    QTimer::singleShot(0, GetWidget(), [this] { StartTest(); });
    return TRUE;
}

void FilterTestDialog::OnCancel()
{
    m_finished = true;
    VDialog::OnCancel();
}

VHostnameResolver* FilterTestDialog::Resolver()
{
    // Created on first use, as an address that the filters can judge without a name needs no
    // lookup.
    if (m_resolver == nullptr)
        m_resolver = new VHostnameResolver(GetPanelIoPool());
    return m_resolver;
}

void FilterTestDialog::StartTest()
{
    m_reverseLookup = true;
    const VString narrow(m_host);
    if (IInternetAddress* address = CreateInternetAddressFromHost(narrow, m_port))
    {
        // Message id 0 is what OnHostname takes for success, so the address follows the same path
        // as a finished lookup, but within this call.
        auto* noError = new VReportMessageParams(0);
        Result result;
        result.addresses.AddTail(address);
        OnHostname(nullptr, noError, result);
        noError->Release();
        return;
    }
    m_reverseLookup = false;
    Resolver()->Resolve(this, nullptr, narrow, m_port, kLookupFlags, kTcp);
}

void FilterTestDialog::OnHostname(void*, IReportMessageParams* error, const Result& result)
{
    if (m_finished)
        return;
    m_lookupStatus = error->GetMessageId();
    if (m_lookupStatus == 0)
    {
        const int decision = m_filters->Check(result, m_port, &m_matchIndex);
        if (decision == ConnectionFilterList::HostnameNeeded)
        {
            IInternetAddress* first = nullptr;
            // One reverse lookup a test: a name still missing after it is a failed reverse lookup.
            if (m_reverseLookupAsked || !result.addresses.GetHead(first))
            {
                m_lookupStatus = MSG_HOST_NOT_FOUND;
                m_reverseLookup = true;
                Finish();
                return;
            }
            m_reverseLookupAsked = true;
            // This reference keeps the address alive until the call that starts the lookup has
            // returned.
            first->AddRef();
            Resolver()->ReverseResolve(this, nullptr, first, kLookupFlags);
            first->Release();
            return;
        }
        m_allowed = decision == ConnectionFilterList::Allowed;
    }
    Finish();
}

// IDOK says that the test ran to its end, not that the host is allowed: a failed lookup ends the
// same way. The outcome is in m_lookupStatus and, when that is 0, in m_allowed.
void FilterTestDialog::Finish()
{
    m_finished = true;
    if (GetWidget() != nullptr)
        VDialog::EndDialog(IDOK);
}

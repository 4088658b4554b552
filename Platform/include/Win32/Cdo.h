#pragma once
// The mail component: one message with its sender, recipients, subject and text, and the configuration of the
// SMTP server it is sent through. Sent by libcurl's SMTP: "smtps://" for TLS from the start (port 465), else
// "smtp://" with STARTTLS required when "use SSL" is set; the server's certificate is checked against the
// system's CAs and the PEM files of the machine's "Root" store folder (certstores/machine/Root under the system
// root). Credentials go whenever they are set, as the configuration says. A failure answers an error of facility
// ITF whose code is libcurl's, and libcurl's text as the description.

#include "Win32/Types.h"

#include <string>

namespace Cdo
{
// The configuration fields this platform honours.
struct Configuration
{
    // 2: through the SMTP port (the only way here).
    LONG sendUsing = 2;
    // 1: authenticate with the user name and password.
    LONG smtpAuthenticate = 0;
    std::u16string smtpServer;
    USHORT smtpServerPort = 25;
    bool smtpUseSsl = false;
    std::u16string sendUserName;
    std::u16string sendPassword;
};

class Message
{
public:
    // Line breaks in a header value are dropped: a sender, recipient or subject can add no header.
    HRESULT put_From(const std::u16string& from);
    // Recipients separated by "," or ";".
    HRESULT put_To(const std::u16string& to);
    // Sent RFC 2047-encoded when it is not plain ASCII.
    HRESULT put_Subject(const std::u16string& subject);
    // Sent as UTF-8 text with CR LF line ends.
    HRESULT put_TextBody(const std::u16string& body);
    void putref_Configuration(const Configuration& configuration);
    // S_OK, or the failure's code with its description kept.
    HRESULT Send();
    // The description of the last failure.
    const std::u16string& GetErrorDescription() const
    {
        return m_error;
    }

    // The message as it goes to the server: headers, a blank line and the body.
    std::string Compose() const;

private:
    std::u16string m_from;
    std::u16string m_to;
    std::u16string m_subject;
    std::u16string m_body;
    Configuration m_configuration;
    std::u16string m_error;
};
}

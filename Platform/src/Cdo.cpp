/*
 * Builds a plain-text mail from UTF-16 properties and hands it to an SMTP server through libcurl.
 * The setters store the fields, Send turns them into the envelope and calls Compose for the header
 * and body text, and libcurl then pulls that text through ReadUpload. The recipients are split by
 * the same helper for the envelope and for the To header, so both name the same people. Sender,
 * recipients and configuration must be set before Send. When a transfer fails, Send leaves a
 * readable text in m_error and returns the curl code inside an HRESULT.
 */
#include "Win32/Cdo.h"

#include "Win32/Errors.h"
#include "Win32/Paths.h"

#include "Win32/Text.h"

#include <curl/curl.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace
{
std::string Utf8(const std::u16string& text)
{
    return Utf16ToUtf8(text);
}

// Keeps a header value on one line. Otherwise a break inside a subject or address would end that
// header and start another: "a\r\nb" becomes "ab".
std::u16string WithoutLineBreaks(const std::u16string& text)
{
    std::u16string result;
    for (char16_t c : text)
        if (c != u'\r' && c != u'\n')
            result += c;
    return result;
}

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Cuts at commas and semicolons and drops blank pieces, so "a@x; ;b@x" gives two recipients. The
// loop goes one step past the end so that the last piece is taken without a separator behind it.
std::vector<std::string> Recipients(const std::string& to)
{
    std::vector<std::string> recipients;
    size_t start = 0;
    for (size_t i = 0; i <= to.size(); ++i)
    {
        if (i < to.size() && to[i] != ',' && to[i] != ';')
            continue;
        const std::string one = Trimmed(to.substr(start, i - start));
        if (!one.empty())
            recipients.push_back(one);
        start = i + 1;
    }
    return recipients;
}

// The address of "Name <address>", or the text itself.
std::string Address(const std::string& text)
{
    // Without a '<' the second search starts at npos and finds nothing, so the text falls through
    // to the trimmed form.
    const size_t open = text.find('<');
    const size_t close = text.find('>', open);
    if (open != std::string::npos && close != std::string::npos)
        return text.substr(open + 1, close - open - 1);
    return Trimmed(text);
}

std::string Base64(const std::string& data)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3)
    {
        const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                           (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes are left over: they are padded with zero bits and the missing characters
    // become '='. "M" gives "TQ==" and "Ma" gives "TWE=".
    if (i < data.size())
    {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size())
            v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Plain ASCII as it stands; anything else as encoded words of whole UTF-8 characters.
std::string EncodedHeader(const std::string& text)
{
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return text;
    std::string result;
    size_t start = 0;
    while (start < text.size())
    {
        // 45 bytes become 60 base64 characters, and with the 12 characters around them the encoded
        // word has 72, below the limit of 75 that mail headers set.
        size_t end = std::min(text.size(), start + 45);
        // Steps back while the cut would fall on a continuation byte. A UTF-8 character has at
        // most three of those, so the piece never shrinks to nothing and the outer loop moves on.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        // A line break followed by a space continues the header. Readers drop the blank between
        // neighbouring encoded words, so the pieces join without a gap.
        if (!result.empty())
            result += "\r\n ";
        result += "=?UTF-8?B?" + Base64(text.substr(start, end - start)) + "?=";
        start = end;
    }
    return result;
}

// Turns CR LF, a lone LF and a lone CR each into CR LF, as SMTP requires. The CR of a pair is
// skipped and its LF writes both, so "a\r\nb\nc" does not get a doubled break.
std::string CrLfLines(const std::string& text)
{
    std::string result;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        if (text[i] == '\n' || text[i] == '\r')
            result += "\r\n";
        else
            result += text[i];
    }
    return result;
}

std::string DateHeader()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &local);
    return text;
}

// Twelve random bytes make 24 hexadecimal digits. The part behind '@' is the domain of the
// sender's address, or "localhost" when the address has none.
std::string MessageId(const std::string& from)
{
    unsigned char random[12];
    RAND_bytes(random, sizeof random);
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char byte : random)
    {
        id += hex[byte >> 4];
        id += hex[byte & 15];
    }
    const std::string address = Address(from);
    const size_t at = address.find('@');
    return "<" + id + "@" + (at != std::string::npos ? address.substr(at + 1) : std::string("localhost")) + ">";
}

// The read position in a message that it does not own; the string must outlive the transfer.
struct Upload
{
    const std::string* data;
    size_t offset;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user)
{
    auto* upload = static_cast<Upload*>(user);
    // Never more than what is left of the message. Once all is sent this is 0, which libcurl takes
    // as the end of the upload.
    const size_t length = std::min(size * count, upload->data->size() - upload->offset);
    std::memcpy(buffer, upload->data->data() + upload->offset, length);
    upload->offset += length;
    return length;
}

// A file that cannot be opened adds nothing, so one unreadable certificate does not spoil the
// bundle.
void AppendFile(std::string& bundle, const char* path)
{
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return;
    char chunk[4096];
    size_t read;
    // Keeps a file's BEGIN line off the previous file's last line when that one has no line break
    // at its end.
    bundle += "\n";
    while ((read = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bundle.append(chunk, read);
    std::fclose(file);
}

// The system's CAs and the PEM files of the machine's "Root" store in one bundle; empty without such a store
// (libcurl then takes the system's alone).
std::string CaBundle()
{
    const std::filesystem::path store = std::filesystem::path(Platform::SystemRoot()) / "certstores/machine/Root";
    std::error_code error;
    if (!std::filesystem::is_directory(store, error))
        return std::string();
    std::string bundle;
    // A bundle given to libcurl takes the place of its default CA file, so the system's CAs have
    // to be part of it or servers certified by them would be refused.
    AppendFile(bundle, "/etc/ssl/certs/ca-certificates.crt");
    for (const auto& entry : std::filesystem::directory_iterator(store, error))
        AppendFile(bundle, entry.path().c_str());
    return bundle;
}
}

namespace Cdo
{
HRESULT Message::put_From(const std::u16string& from)
{
    m_from = WithoutLineBreaks(from);
    return S_OK;
}

HRESULT Message::put_To(const std::u16string& to)
{
    m_to = WithoutLineBreaks(to);
    return S_OK;
}

HRESULT Message::put_Subject(const std::u16string& subject)
{
    m_subject = WithoutLineBreaks(subject);
    return S_OK;
}

// Unlike the header fields, the body keeps its line breaks; Compose brings them to CR LF.
HRESULT Message::put_TextBody(const std::u16string& body)
{
    m_body = body;
    return S_OK;
}

void Message::putref_Configuration(const Configuration& configuration)
{
    m_configuration = configuration;
}

std::string Message::Compose() const
{
    const std::string from = Utf8(m_from);
    std::string to;
    // The list is rebuilt because a header separates addresses by commas, while put_To also
    // accepts semicolons: "a@x;b@x" is written as "a@x, b@x".
    for (const std::string& recipient : Recipients(Utf8(m_to)))
        to += (to.empty() ? "" : ", ") + recipient;
    std::string message;
    message += "Date: " + DateHeader() + "\r\n";
    message += "From: " + from + "\r\n";
    message += "To: " + to + "\r\n";
    message += "Subject: " + EncodedHeader(Utf8(m_subject)) + "\r\n";
    message += "Message-ID: " + MessageId(from) + "\r\n";
    message += "MIME-Version: 1.0\r\n";
    message += "Content-Type: text/plain; charset=UTF-8\r\n";
    message += "Content-Transfer-Encoding: 8bit\r\n";
    // The empty line ends the headers; everything behind it is body.
    message += "\r\n";
    message += CrLfLines(Utf8(m_body));
    // The text must end with a line break. With an empty body the blank line above already
    // provides it.
    if (message.size() < 2 || message.compare(message.size() - 2, 2, "\r\n") != 0)
        message += "\r\n";
    return message;
}

HRESULT Message::Send()
{
    // Runs once per process, at the first Send, and the static's initialisation keeps concurrent
    // first calls apart. A failure is remembered and reported by each later Send.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK)
    {
        m_error = Utf8ToUtf16(curl_easy_strerror(initialised));
        // The curl code sits in the low 16 bits: code 7, a refused connection, gives 0x80040007.
        return MAKE_HRESULT(1, FACILITY_ITF, initialised);
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
    {
        m_error = u"The mail transfer could not be set up.";
        return E_OUTOFMEMORY;
    }
    // On port 465 TLS starts with the connection. On other ports the session begins in plain text
    // and is upgraded by STARTTLS, which CURLOPT_USE_SSL below makes compulsory.
    const bool implicitTls = m_configuration.smtpUseSsl && m_configuration.smtpServerPort == 465;
    const std::string url = std::string(implicitTls ? "smtps://" : "smtp://") + Utf8(m_configuration.smtpServer) +
                            ":" + std::to_string(m_configuration.smtpServerPort);
    const std::string message = Compose();
    // libcurl keeps only pointers to this cursor, the recipient list and the CA bundle, so they
    // must stay in place until the transfer is over.
    Upload upload {&message, 0};
    curl_slist* recipients = nullptr;
    // The envelope takes bare addresses: "Ann <a@x>" is passed as "<a@x>", while the To header
    // keeps the name.
    for (const std::string& recipient : Recipients(Utf8(m_to)))
        recipients = curl_slist_append(recipients, ("<" + Address(recipient) + ">").c_str());
    const std::string sender = "<" + Address(Utf8(m_from)) + ">";
    const std::string userName = Utf8(m_configuration.sendUserName);
    std::string password = Utf8(m_configuration.sendPassword);
    const std::string bundle = CaBundle();
    curl_blob caBlob {const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, sender.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // Keeps libcurl from using signals for its time-outs, which would disturb the other threads of
    // the process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A server that stops answering must not hold the helper for ever.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 60L);
    // Limits the wait for a server's reply, not the whole transfer, so a large message may take
    // longer.
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, 120L);
    if (m_configuration.smtpUseSsl)
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!bundle.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &caBlob);
    if (m_configuration.smtpAuthenticate != 0)
    {
        curl_easy_setopt(curl, CURLOPT_USERNAME, userName.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    }
    const CURLcode result = curl_easy_perform(curl);
    curl_slist_free_all(recipients);
    curl_easy_cleanup(curl);
    std::fill(password.begin(), password.end(), '\0');
    if (result == CURLE_OK)
        return S_OK;
    // The buffer has the more exact text when libcurl filled it; it was zeroed at the start, so an
    // empty one means only the general text is available.
    m_error = Utf8ToUtf16(error[0] != 0 ? error : curl_easy_strerror(result));
    return MAKE_HRESULT(1, FACILITY_ITF, result);
}
}

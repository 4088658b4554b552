/*
 * Turns the server's configuration into the settings that RADIUS dialogues read, and keeps one
 * RadiusClient alive while those settings pass their checks. A reload enters through
 * OnConfigurationChanged, which runs ReadSettings under m_lock and starts or stops the client
 * after letting go of it. The same lock guards the secret, the NAS address and the client pointer,
 * which the getters hand out as counted references; the plain numbers are atomics. Construction
 * reads nothing, so RADIUS stays disabled until the first OnConfigurationChanged call. Shutdown
 * has to come before the last release, because the destructor releases the client without stopping
 * it.
 */
#include "RadiusConfig.h"

#include "KbdAuthMessages.h"
#include "KbdAuthPlugin.h"
#include "RadiusClient.h"

#include "Config/CorvaneConfig.h"
#include "Core/VSynchLock.h"
#include "IO/IInternetAddress.h"

namespace
{
// Whether the setting lies in the range; when not, logs the message with the value as its insert.
bool InRange(LONG64 value, LONG64 low, LONG64 high, DWORD messageId)
{
    // Compared as LONG64, so signed and unsigned settings both keep their value: 4294967295 stays
    // above 65535 and -1 stays below 0.
    if (value >= low && value <= high)
        return true;
    VUnicodeString number;
    number.Format(u"%1!d!", static_cast<int>(value));
    LogKbdAuth(messageId, {number});
    return false;
}
}

RadiusConfig::RadiusConfig(IDravik* dravik) : m_dravik(dravik), m_secret(std::make_shared<RadiusSecret>())
{
    if (m_dravik != nullptr)
    {
        m_dravik->AddRef();
        m_dravik->AddConfigChangeSink(this);
        m_registered = true;
    }
}

RadiusConfig::~RadiusConfig()
{
    if (m_client != nullptr)
        m_client->Release();
    if (m_nasAddress != nullptr)
        m_nasAddress->Release();
    if (m_dravik != nullptr)
        m_dravik->Release();
}

void RadiusConfig::Shutdown()
{
    RadiusClient* client;
    bool registered;
    {
        VSynchLock lock(&m_lock);
        m_enabled = false;
        // Taking the pointer and the flag out under the lock lets a second call find null and
        // false, so neither the client nor the sink is dropped twice.
        client = m_client;
        m_client = nullptr;
        registered = m_registered;
        m_registered = false;
    }
    if (client != nullptr)
    {
        client->Stop();
        client->Release();
    }
    if (registered)
        m_dravik->RemoveConfigChangeSink(this);
}

void RadiusConfig::OnConfigurationChanged()
{
    // The client is started and stopped outside the lock: stopping fails the dialogues still waiting, and they
    // take their authenticator's lock, under which other dialogues read these settings.
    RadiusClient* stopped = nullptr;
    RadiusClient* started = nullptr;
    {
        VSynchLock lock(&m_lock);
        if (m_dravik == nullptr)
            return;
        const bool enabled = ReadSettings();
        m_enabled = enabled;
        if (!enabled)
        {
            // The member's reference moves to the local, which releases it after Stop; GetClient
            // returns null from here on.
            stopped = m_client;
            m_client = nullptr;
        }
        else
        {
            if (m_client == nullptr)
                m_client = new RadiusClient(m_dravik);
            // An existing client is kept across reloads. The extra reference holds it through
            // Start, since Shutdown may drop the member's one as soon as the lock is free.
            started = m_client;
            started->AddRef();
        }
    }
    if (stopped != nullptr)
    {
        stopped->Stop();
        stopped->Release();
    }
    if (started != nullptr)
    {
        started->Start();
        started->Release();
    }
}

bool RadiusConfig::ReadSettings()
{
    CorvaneConfigRef config(m_dravik->GetConfiguration());
    // When the method is not allowed, nothing further is read or logged and the earlier values
    // stay in place.
    if (config->m_authenticationsAllowed.GetValue().Find(u"keyboard-interactive") < 0)
        return false;
    // Every value is kept and every check made, so that one reload names every problem.
    const unsigned order = config->m_radiusAuthenticationOrder.GetValue();
    m_order = order;
    bool enabled = InRange(order, 0, RadiusOrderRadiusOnly, MSG_RADIUS_ORDER_RANGE);

    // A secret the packets cannot carry leaves an empty record, which no request is sent with.
    const VString secret(static_cast<const VUnicodeString&>(config->m_radiusSharedSecret.GetValue()));
    auto record = std::make_shared<RadiusSecret>();
    if (secret.GetLength() == 0)
    {
        LogKbdAuth(MSG_RADIUS_SECRET_EMPTY, {});
        enabled = false;
    }
    else if (!record->Set(static_cast<const char*>(secret), static_cast<DWORD>(secret.GetLength())))
    {
        VUnicodeString length;
        length.Format(u"%1!u!", static_cast<unsigned>(secret.GetLength()));
        LogKbdAuth(MSG_RADIUS_SECRET_TOO_LONG, {length});
        enabled = false;
    }
    // The record is replaced, not altered, so a dialogue that already holds the old one goes on
    // with the secret it started with.
    m_secret = record;

    const unsigned nasPort = config->m_radiusNasPort.GetValue();
    m_nasPort = static_cast<USHORT>(nasPort);
    // InRange stands left of && so that it still runs, and logs, when an earlier check has failed.
    // It gets the full value: 70000 was stored above as 4464 but is refused here.
    enabled = InRange(nasPort, 0, 65535, MSG_RADIUS_NAS_PORT_RANGE) && enabled;

    const VUnicodeString nasText = config->m_radiusNasAddress.GetValue();
    m_nasAddressText = VString(nasText);
    sockaddr_storage numeric {};
    int numericLength = sizeof numeric;
    // The resolved bytes in numeric are only a test that the text is a numeric address; the object
    // that is kept is built from the text below.
    if (m_nasAddressText.GetLength() == 0 ||
        !ResolveNumericHost(m_nasAddressText, 0, reinterpret_cast<sockaddr*>(&numeric), &numericLength))
    {
        LogKbdAuth(MSG_RADIUS_NAS_ADDRESS_INVALID, {nasText});
        enabled = false;
    }
    else
    {
        if (m_nasAddress != nullptr)
            m_nasAddress->Release();
        m_nasAddress = CreateInternetAddressFromHost(m_nasAddressText, static_cast<USHORT>(nasPort));
        if (m_nasAddress == nullptr)
        {
            VUnicodeString port;
            port.Format(u"%1!u!", nasPort);
            LogKbdAuth(MSG_RADIUS_NAS_ADDRESS_TRANSLATE, {nasText, port});
            enabled = false;
        }
    }

    enabled = InRange(config->m_radiusServerPort.GetValue(), 0, 65535, MSG_RADIUS_SERVER_PORT_RANGE) && enabled;
    const int retries = config->m_radiusRetries.GetValue();
    m_retries = static_cast<DWORD>(retries);
    // The check takes the signed value: -1 became 4294967295 in m_retries, but it fails here and
    // RADIUS is disabled.
    enabled = InRange(retries, 0, 100, MSG_RADIUS_RETRIES_RANGE) && enabled;
    const int timeout = config->m_radiusTimeout.GetValue();
    m_timeout = static_cast<DWORD>(timeout);
    enabled = InRange(timeout, 1, 100, MSG_RADIUS_TIMEOUT_RANGE) && enabled;
    return enabled;
}

std::shared_ptr<const RadiusSecret> RadiusConfig::GetSecret()
{
    VSynchLock lock(&m_lock);
    return m_secret;
}

IInternetAddress* RadiusConfig::GetNasAddress()
{
    VSynchLock lock(&m_lock);
    // The reference is added under the lock because a reload may release the member's one right
    // afterwards.
    if (m_nasAddress != nullptr)
        m_nasAddress->AddRef();
    return m_nasAddress;
}

VString RadiusConfig::GetNasAddressText()
{
    VSynchLock lock(&m_lock);
    return m_nasAddressText;
}

RadiusClient* RadiusConfig::GetClient()
{
    VSynchLock lock(&m_lock);
    if (m_client != nullptr)
        m_client->AddRef();
    return m_client;
}

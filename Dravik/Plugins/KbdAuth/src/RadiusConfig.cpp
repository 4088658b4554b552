#include "RadiusConfig.h"

#include "KbdAuthMessages.h"
#include "KbdAuthPlugin.h"
#include "RadiusClient.h"

#include "Config/CorvaneConfig.h"
#include "Core/VSynchLock.h"
#include "IO/IInternetAddress.h"

#include <cstring>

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
            stopped = m_client;
            m_client = nullptr;
        }
        else
        {
            if (m_client == nullptr)
                m_client = new RadiusClient(m_dravik);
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

void RadiusConfig::Reject(DWORD messageId, const WCHAR* insert1, const WCHAR* insert2)
{
    if (insert2 != nullptr)
        LogKbdAuth(messageId, {insert1, insert2});
    else
        LogKbdAuth(messageId, {insert1});
}

bool RadiusConfig::ReadSettings()
{
    CorvaneConfigRef config(m_dravik->GetConfiguration());
    if (config->m_authenticationsAllowed.GetValue().Find(u"keyboard-interactive") < 0)
        return false;
    bool enabled = true;
    VUnicodeString number;

    const unsigned order = config->m_radiusAuthenticationOrder.GetValue();
    m_order = order;
    if (order > RadiusOrderRadiusOnly)
    {
        number.Format(u"%1!d!", order);
        Reject(MSG_RADIUS_ORDER_RANGE, number);
        enabled = false;
    }

    const VString secret(static_cast<const VUnicodeString&>(config->m_radiusSharedSecret.GetValue()));
    if (secret.GetLength() == 0)
    {
        LogKbdAuth(MSG_RADIUS_SECRET_EMPTY, {});
        enabled = false;
    }
    else
    {
        auto record = std::make_shared<RadiusSecret>();
        if (record->Set(static_cast<const char*>(secret), static_cast<DWORD>(secret.GetLength())))
            m_secret = record;
    }

    const unsigned nasPort = config->m_radiusNasPort.GetValue();
    m_nasPort = static_cast<USHORT>(nasPort);
    if (nasPort > 65535)
    {
        number.Format(u"%1!d!", nasPort);
        Reject(MSG_RADIUS_NAS_PORT_RANGE, number);
        enabled = false;
    }

    const VUnicodeString nasText = config->m_radiusNasAddress.GetValue();
    m_nasAddressText = VString(nasText);
    sockaddr_storage numeric {};
    int numericLength = sizeof numeric;
    if (m_nasAddressText.GetLength() == 0 ||
        !ResolveNumericHost(m_nasAddressText, 0, reinterpret_cast<sockaddr*>(&numeric), &numericLength))
    {
        Reject(MSG_RADIUS_NAS_ADDRESS_INVALID, nasText);
        enabled = false;
    }
    else
    {
        if (m_nasAddress != nullptr)
            m_nasAddress->Release();
        m_nasAddress = CreateInternetAddressFromHost(m_nasAddressText, static_cast<USHORT>(nasPort));
        if (m_nasAddress == nullptr)
        {
            number.Format(u"%1!u!", nasPort);
            Reject(MSG_RADIUS_NAS_ADDRESS_TRANSLATE, nasText, number);
            enabled = false;
        }
    }

    const int serverPort = config->m_radiusServerPort.GetValue();
    if (serverPort < 0 || serverPort > 65535)
    {
        number.Format(u"%1!d!", serverPort);
        Reject(MSG_RADIUS_SERVER_PORT_RANGE, number);
        enabled = false;
    }

    const int retries = config->m_radiusRetries.GetValue();
    m_retries = static_cast<DWORD>(retries);
    if (retries < 0 || retries > 100)
    {
        number.Format(u"%1!d!", retries);
        Reject(MSG_RADIUS_RETRIES_RANGE, number);
        enabled = false;
    }

    const int timeout = config->m_radiusTimeout.GetValue();
    m_timeout = static_cast<DWORD>(timeout);
    if (timeout < 1 || timeout > 100)
    {
        number.Format(u"%1!d!", timeout);
        Reject(MSG_RADIUS_TIMEOUT_RANGE, number);
        enabled = false;
    }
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

#pragma once
// The plug-in's view of the RADIUS settings: read and checked at start and after every reload of the
// configuration; it decides whether the keyboard-interactive method is usable and keeps the RADIUS client
// running, restarted or stopped to match.

#include "RadiusPacket.h"

#include "Server/IDravik.h"

#include "Core/VCriticalSection.h"
#include "Core/VString.h"
#include "Core/VUnknown.h"

#include "Win32/Types.h"

#include <atomic>
#include <memory>

class RadiusClient;
struct IInternetAddress;

enum : DWORD
{
    RadiusOrderWindowsFirst = 0,
    RadiusOrderRadiusFirst = 1,
    RadiusOrderRadiusOnly = 2,
};

class RadiusConfig final : public VUnknown<IConfigChange>
{
public:
    // Registers itself for the server's reloads.
    explicit RadiusConfig(IDravik* dravik);

    void OnConfigurationChanged() override;
    // The unload: stops and drops the client and leaves the server's list of sinks.
    void Shutdown();

    // Read without the settings lock: the RADIUS client asks while it holds its own lock, and a reload holds
    // this one while it starts or stops the client.
    bool IsEnabled() const { return m_enabled.load(); }
    DWORD GetAuthenticationOrder() const { return m_order.load(); }
    DWORD GetRetries() const { return m_retries.load(); }
    DWORD GetTimeout() const { return m_timeout.load(); }
    USHORT GetNasPort() const { return m_nasPort.load(); }

    std::shared_ptr<const RadiusSecret> GetSecret();
    // With a reference; null when the NAS address is not valid.
    IInternetAddress* GetNasAddress();
    VString GetNasAddressText();
    // With a reference; null while RADIUS is disabled.
    RadiusClient* GetClient();

private:
    ~RadiusConfig() override;

    bool ReadSettings();

    IDravik* m_dravik;
    VCriticalSection m_lock;
    std::atomic<bool> m_enabled {false};
    std::atomic<DWORD> m_order {0};
    std::atomic<DWORD> m_retries {0};
    std::atomic<DWORD> m_timeout {0};
    std::atomic<USHORT> m_nasPort {0};
    std::shared_ptr<const RadiusSecret> m_secret;
    VString m_nasAddressText;
    IInternetAddress* m_nasAddress = nullptr;
    RadiusClient* m_client = nullptr;
    bool m_registered = false;
};

#pragma once
// What a channel plug-in keeps of the service that loaded it, and what its entry points answer alike. Each plug-in
// has one object of its own (its image and its reference to the service are its own) and keeps its extern "C"
// entry points in its own library, where the loader finds them by name; they hand over to the object here.

#include "Win32/Types.h"

struct IDravik;
struct IString;

class PluginHost
{
public:
    // Made once, as a global of the plug-in's own library: the object's address tells that library's image.
    PluginHost();

    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // This plug-in's own image, whose message table holds its messages.
    HMODULE Module() const { return m_module; }
    // The service's interface, kept from SetIDravik, without a further reference; null before.
    IDravik* Dravik() const { return m_dravik; }

    // The service lives as long as the process and the plug-in is never unloaded, so the reference is kept to the
    // end; only a service handed over anew replaces (and lets go of) the one kept.
    void SetIDravik(IDravik* dravik);

    // The product's version, which every plug-in reports as its own.
    static void GetVersionString(IString* out);

private:
    HMODULE m_module = nullptr;
    IDravik* m_dravik = nullptr;
};

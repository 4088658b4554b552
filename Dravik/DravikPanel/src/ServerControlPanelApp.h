#pragma once
// The control panel's run: command line, single instance, the libraries it needs, the configuration store, the
// settings record and the main dialog, torn down in the reverse order.

#include "PanelCommandLine.h"

class CorvaneConfig;
struct IHostnameResolver;
class VIpcLock;
class VProfileKey;
class VProfileStoreFactory;
class VReportMessageParams;
class VThreadPool;

// The program's run from its arguments; the process's exit code.
int RunControlPanel(int argc, const WCHAR* const* argv);

// Makes the store of the configuration the options name: the local registry, or another machine's reached over
// SSH; false with the reason when the other machine's cannot be used.
bool CreatePanelStoreFactory(const PanelCommandLine& options, VReportMessageParams& error);
void ClosePanelStoreFactory();
// Runs the main dialog on the named configuration of the process's store, unless its key cannot be written, which
// is shown instead. lock: the single-instance lock, released once the window is up (null: none).
void EditConfiguration(VIpcLock* lock, const WCHAR* configurationName);
// The settings record of the configuration key, committed, with its user database file read; one reference.
CorvaneConfig* LoadPanelConfiguration(VProfileKey& key);

// The process-wide values the pages and the libraries ask for.
const PanelCommandLine& GetPanelOptions();
// The store of the configuration being edited; null before it is made.
VProfileStoreFactory* GetPanelStoreFactory();
// The I/O thread pool of the panel's lookups and sockets and of its waits for the helper programs it runs, started
// on first use.
VThreadPool* GetPanelIoPool();
// The host-name resolver whose answers reach the user-interface thread; null outside a run of the panel.
IHostnameResolver* GetPanelHostnameResolver();
// The service the panel controls and whose account may use the server's files; the product's name is the
// server's own (Server/ServiceNames.h), set from the command line.
const WCHAR* GetProductServiceName();

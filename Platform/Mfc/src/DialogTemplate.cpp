/*
 * Keeps a process-wide table of dialog templates and gives Qt widgets Win32-style control ids.
 * Templates are filed by module and id, so two modules can use the same id without clashing. The
 * same table holds the current resource module, and one mutex guards both. Control ids are kept as
 * a dynamic property on the widget, which FindDlgItem reads while walking the widget tree.
 */
#include "Mfc/DialogTemplate.h"

#include "Win32/Message.h"

#include <QVariant>
#include <QWidget>

#include <map>
#include <mutex>

namespace
{
struct TemplateTable
{
    std::mutex lock;
    std::map<std::pair<HINSTANCE, UINT>, DialogTemplate> templates;
    HINSTANCE resourceModule = nullptr;
    bool resourceModuleSet = false;
};

TemplateTable& Table()
{
    // Built at first use and never deleted, so it works from static constructors and destructors
    // in whatever order they run.
    static auto* table = new TemplateTable;
    return *table;
}

HINSTANCE ProgramModule()
{
    return GetModuleHandleW(nullptr);
}

const char* const kControlId = "dravikDlgCtrlId";
}

bool RegisterDialogTemplate(UINT id, const DialogTemplate& dialogTemplate)
{
    // The module is the one that contains the template's build function, so the caller need not
    // pass it. Registering the same id again from that module replaces the earlier template.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(dialogTemplate.build)), &module))
        return false;
    auto& table = Table();
    std::lock_guard<std::mutex> lock(table.lock);
    table.templates[{module, id}] = dialogTemplate;
    return true;
}

const DialogTemplate* FindDialogTemplate(HINSTANCE module, UINT id)
{
    if (module == nullptr)
        module = ProgramModule();
    auto& table = Table();
    std::lock_guard<std::mutex> lock(table.lock);
    auto it = table.templates.find({module, id});
    // The pointer goes into the map. Adding other templates does not move it, but registering this
    // id again overwrites what it points to.
    return it != table.templates.end() ? &it->second : nullptr;
}

HINSTANCE AfxGetResourceHandle()
{
    auto& table = Table();
    std::lock_guard<std::mutex> lock(table.lock);
    // The flag is separate from the handle so that a null handle, once set, is returned as null
    // and not replaced by the program's module.
    return table.resourceModuleSet ? table.resourceModule : ProgramModule();
}

void AfxSetResourceHandle(HINSTANCE module)
{
    auto& table = Table();
    std::lock_guard<std::mutex> lock(table.lock);
    table.resourceModule = module;
    table.resourceModuleSet = true;
}

void SetDlgCtrlID(QWidget* control, int id)
{
    control->setProperty(kControlId, id);
}

// Gives 0 for a null control and for one that was never given an id.
int GetDlgCtrlID(const QWidget* control)
{
    const QVariant id = control != nullptr ? control->property(kControlId) : QVariant();
    return id.isValid() ? id.toInt() : 0;
}

// Searches depth first and returns the first match. Since an untagged widget counts as 0, looking
// for id 0 finds the first child without an id. Child windows are skipped with all they contain.
QWidget* FindDlgItem(QWidget* window, int id)
{
    for (QObject* object : window->children())
    {
        auto* child = qobject_cast<QWidget*>(object);
        if (child == nullptr || child->isWindow())
            continue;
        // Tested before the nested dialog check, so a child dialog can itself be found by its id
        // although its controls cannot.
        if (GetDlgCtrlID(child) == id)
            return child;
        // A nested child dialog keeps its controls to itself.
        if (child->property("dravikChildDialog").toBool())
            continue;
        if (QWidget* found = FindDlgItem(child, id))
            return found;
    }
    return nullptr;
}

#pragma once
// A page test's control panel: the dialog over a configuration of the test's registry, with its message boxes
// answered and kept, a page chosen by its place in the tree, and the modal dialogs a page opens acted on.

#include "ControlPanelDialog.h"
#include "ServerControlPanelApp.h"

#include "ConfigTestStore.h"
#include "GuiTest.h"

#include "Config/CorvaneConfig.h"
#include "Mfc/MessageBox.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <functional>
#include <string>
#include <vector>

struct PanelPageTest
{
    using Prepare = std::function<void(CorvaneConfig&)>;

    // On the test's own configuration, or on the named one of the machine's store; the record is prepared before
    // the pages read it. The test's own key is made only when it is used: making it is a change below the product's
    // key, which a running server would take for a change of its settings and reload.
    explicit PanelPageTest(const WCHAR* configurationName = nullptr, const Prepare& prepare = nullptr)
        : testKey(configurationName == nullptr ? new TestConfigurationKey() : nullptr),
          storeKey(configurationName != nullptr ? new VProfileKey(store.GetRootKey(), configurationName) : nullptr),
          config(Prepared(LoadPanelConfiguration(storeKey ? *storeKey : *testKey->Get()), prepare)),
          dialog(config.Get(), nullptr, u"Dravik",
                 configurationName != nullptr ? VUnicodeString(configurationName) : TestConfigurationName())
    {
        SetMessageBoxAnswerer([this](const MessageBoxRequest& request) {
            messages.push_back(QString::fromStdU16String(request.text).toStdString());
            return answer;
        });
    }
    ~PanelPageTest() { SetMessageBoxAnswerer(nullptr); }

    static CorvaneConfig* Prepared(CorvaneConfig* config, const Prepare& prepare)
    {
        if (prepare)
            prepare(*config);
        return config;
    }
    static VUnicodeString TestConfigurationName()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return VUnicodeString((std::string(info->test_suite_name()) + "." + info->name()).c_str());
    }
    // The settings as a fresh start of the panel reads them.
    CorvaneConfigRef Reload() { return CorvaneConfigRef(new CorvaneConfig(testKey->Reopen(true).get(), true)); }

    // Selects the first tree item of that label (the SSH2 page's children come before the FTPS ones).
    bool Open(const char* label)
    {
        const QList<QTreeWidgetItem*> items = dialog.GetTree().Tree()->findItems(
            QString::fromUtf8(label), Qt::MatchExactly | Qt::MatchRecursive);
        if (items.isEmpty())
            return false;
        dialog.GetTree().Tree()->setCurrentItem(items.first());
        return dialog.GetTree().Tree()->currentItem() == items.first();
    }
    QWidget* Page() { return dialog.GetCurrentPage()->GetWidget(); }
    template <typename T>
    T* Get(int id)
    {
        return Control<T>(Page(), id);
    }
    void Click(int id) { Get<QPushButton>(id)->click(); }
    void ClickDialogButton(int id) { Control<QPushButton>(dialog.GetWidget(), id)->click(); }
    void Tick(int id) { QTest::mouseClick(Get<QCheckBox>(id), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5)); }
    void Type(int id, const QString& text)
    {
        QLineEdit* edit = Get<QLineEdit>(id);
        edit->selectAll();
        if (text.isEmpty())
            QTest::keyClick(edit, Qt::Key_Delete);
        else
            QTest::keyClicks(edit, text);
    }
    // Runs the step on the modal dialog the next action opens, once it runs.
    static void OnNextModal(std::function<void(QWidget*)> step)
    {
        WhenRunning([step = std::move(step)] { step(QApplication::activeModalWidget()); });
    }

    VProfileStore store;
    std::unique_ptr<TestConfigurationKey> testKey;
    std::unique_ptr<VProfileKey> storeKey;
    CorvaneConfigRef config;
    ControlPanelDialog dialog;
    std::vector<std::string> messages;
    int answer = IDOK;
};

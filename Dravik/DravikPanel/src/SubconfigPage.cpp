/*
 * Shows a plain tree page with two wrapped paragraphs explaining what subconfigurations are for;
 * it has no settings to load or save.
 */
#include "SubconfigPage.h"

#include "Mfc/DialogTemplate.h"

#include <QLabel>
#include <QVBoxLayout>

namespace
{
void BuildSubconfigPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    for (const char* text : {"Subconfigurations can be used to override server settings for connections from a "
                             "specific location or by a user or group.",
                             "Supported server settings specified in a subconfiguration will replace the default "
                             "settings given in the Dravik Control Panel."})
    {
        auto* label = new QLabel(QString::fromUtf8(text), window);
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    layout->addStretch();
}
// The number 1167 must equal IDD_SUBCONFIG_PAGE, which the constructor passes on to have this
// template built for the page.
DRAVIK_DIALOG_TEMPLATE(1167, u"Subconfiguration\nSubconfiguration", WS_CHILD, BuildSubconfigPage);
} // namespace

SubconfigPage::SubconfigPage() : VPropertyTreePage(IDD_SUBCONFIG_PAGE)
{
}

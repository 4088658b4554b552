#include "Config/ProfileFilterList.h"

#include "Config/ConfigLog.h"
#include "Config/ConvertFilterRule.h"

ProfileFilterList::ProfileFilterList(bool withPort) : m_withPort(withPort)
{
}

ProfileFilterList& ProfileFilterList::operator=(const VStringArray& rules)
{
    m_value = rules;
    return *this;
}

bool ProfileFilterList::ParseTextValue(const VString& text, IProfileTextReader* reader, IReportMessageParams* error)
{
    VStringArray rules;
    if (reader == nullptr || !reader->ReadList(rules, text, error))
        return false;
    m_value.RemoveAll();
    for (size_t i = 0; i < rules.GetCount(); ++i)
    {
        const VUnicodeString stored = ConvertFilterRule(rules[i], m_withPort, error);
        if (stored.IsEmpty())
            return false;
        m_value.Add(stored);
    }
    return true;
}

ConnectionFilterList* ProfileFilterList::CreateFilterList(DWORD invalidRuleMessageId) const
{
    auto* list = new ConnectionFilterList;
    for (size_t i = 0; i < m_value.GetCount(); ++i)
        if (!list->AddEntry(m_value[i]))
            LogConfigMessage(ConfigTopicError, invalidRuleMessageId, m_value[i]);
    return list;
}

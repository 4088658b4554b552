#pragma once
// The library's hash map from a string key (VUnicodeString or VString) to a value: a fixed table of buckets chosen at
// construction, allocated at the first insertion, never grown; chains keep the newest entry first. Keys compare
// exactly (same length, same characters).

#include "Core/HashKey.h"
#include "Core/VArray.h"

#include <cstddef>

template <class K, class V>
class VMap
{
public:
    struct Entry
    {
        K key;
        V value;
        Entry* next;
    };

    // Visits every entry, bucket by bucket; the map must not change during the walk.
    class Iterator
    {
    public:
        explicit Iterator(const VMap& map) : m_map(map), m_bucket(0), m_entry(nullptr)
        {
        }

        bool Next(K& key, V& value)
        {
            if (m_entry != nullptr)
                m_entry = m_entry->next;
            while (m_entry == nullptr && m_bucket < m_map.m_table.GetCount())
                m_entry = m_map.m_table[m_bucket++];
            if (m_entry == nullptr)
                return false;
            key = m_entry->key;
            value = m_entry->value;
            return true;
        }

    private:
        const VMap& m_map;
        size_t m_bucket;
        const Entry* m_entry;
    };

    explicit VMap(size_t tableSize = 25) : m_table(0), m_count(0), m_tableSize(tableSize == 0 ? 1 : tableSize)
    {
    }

    VMap(const VMap& other) : m_table(0), m_count(0), m_tableSize(other.m_tableSize)
    {
        CopyEntries(other);
    }

    VMap& operator=(const VMap& other)
    {
        if (this == &other)
            return *this;
        RemoveAll();
        m_tableSize = other.m_tableSize;
        CopyEntries(other);
        return *this;
    }

    ~VMap()
    {
        RemoveAll();
    }

    size_t GetCount() const
    {
        return m_count;
    }

    bool IsEmpty() const
    {
        return m_count == 0;
    }

    bool Lookup(const K& key, V& value) const
    {
        const Entry* entry = FindEntry(key);
        if (entry == nullptr)
            return false;
        value = entry->value;
        return true;
    }

    bool IsPresent(const K& key) const
    {
        return FindEntry(key) != nullptr;
    }

    V& operator[](const K& key)
    {
        return CreateEntry(key)->value;
    }

    void Set(const K& key, const V& value)
    {
        CreateEntry(key)->value = value;
    }

    bool RemoveKey(const K& key)
    {
        if (m_table.GetCount() == 0)
            return false;
        Entry** link = &m_table[Bucket(key)];
        for (Entry* entry = *link; entry != nullptr; link = &entry->next, entry = entry->next)
        {
            if (entry->key == key)
            {
                *link = entry->next;
                delete entry;
                --m_count;
                return true;
            }
        }
        return false;
    }

    void RemoveAll()
    {
        for (size_t i = 0; i < m_table.GetCount(); ++i)
        {
            for (Entry* entry = m_table[i]; entry != nullptr;)
            {
                Entry* next = entry->next;
                delete entry;
                entry = next;
            }
        }
        m_table.RemoveAll();
        m_count = 0;
    }

    Entry* FindEntry(const K& key) const
    {
        if (m_table.GetCount() == 0)
            return nullptr;
        for (Entry* entry = m_table[Bucket(key)]; entry != nullptr; entry = entry->next)
        {
            if (entry->key == key)
                return entry;
        }
        return nullptr;
    }

    // The entry of an equal key, or a new one with a value-initialised value at the front of its bucket's chain.
    Entry* CreateEntry(const K& key)
    {
        if (Entry* entry = FindEntry(key))
            return entry;
        if (m_table.GetCount() == 0)
            m_table.InsertAt(0, m_tableSize, nullptr);
        Entry*& head = m_table[Bucket(key)];
        head = new Entry{key, V{}, head};
        ++m_count;
        return head;
    }

private:
    size_t Bucket(const K& key) const
    {
        return HashKey(key) % m_tableSize;
    }

    void CopyEntries(const VMap& other)
    {
        for (size_t i = 0; i < other.m_table.GetCount(); ++i)
        {
            for (const Entry* entry = other.m_table[i]; entry != nullptr; entry = entry->next)
                Set(entry->key, entry->value);
        }
    }

    VArray<Entry*> m_table;
    size_t m_count;
    size_t m_tableSize;
};

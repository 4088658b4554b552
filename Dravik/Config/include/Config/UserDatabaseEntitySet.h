#pragma once
// The link between users and groups of the internal user database: a set of entity pointers in insertion order,
// without duplicates. It owns nothing; the database owns the entities.

#include "Core/VArray.h"

#include <cstddef>

template <class T>
class UserDatabaseEntitySet
{
public:
    UserDatabaseEntitySet() : m_items(0)
    {
    }

    UserDatabaseEntitySet(const UserDatabaseEntitySet& other) : m_items(0)
    {
        CopyFrom(other);
    }

    UserDatabaseEntitySet& operator=(const UserDatabaseEntitySet& other)
    {
        if (this != &other)
        {
            m_items.RemoveAll();
            CopyFrom(other);
        }
        return *this;
    }

    // False when the pointer is already in the set.
    bool Insert(T item)
    {
        if (IndexOf(item) >= 0)
            return false;
        m_items.Add(item);
        return true;
    }

    // False when the pointer is not in the set; later elements move up by one.
    bool Remove(T item)
    {
        const int index = IndexOf(item);
        if (index < 0)
            return false;
        m_items.RemoveAt(static_cast<size_t>(index));
        return true;
    }

    bool Contains(T item) const
    {
        return IndexOf(item) >= 0;
    }

    size_t Count() const
    {
        return m_items.GetCount();
    }

    T At(size_t index) const
    {
        return m_items.GetAt(index);
    }

    void RemoveAll()
    {
        m_items.RemoveAll();
    }

private:
    int IndexOf(T item) const
    {
        for (size_t i = 0; i < m_items.GetCount(); ++i)
            if (m_items.GetAt(i) == item)
                return static_cast<int>(i);
        return -1;
    }

    void CopyFrom(const UserDatabaseEntitySet& other)
    {
        for (size_t i = 0; i < other.m_items.GetCount(); ++i)
            m_items.Add(other.m_items.GetAt(i));
    }

    VArray<T> m_items;
};

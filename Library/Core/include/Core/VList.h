#pragma once
// The library's circular doubly linked list of values: the head's previous node is the tail.

#include <cstddef>

template <class T>
class VList
{
    struct Node
    {
        Node* next;
        Node* previous;
        T value;
    };

public:
    // Walks from the head; the node it stands on can be removed (VList::RemoveAt) and the walk goes on.
    class Iterator
    {
    public:
        explicit Iterator(VList& list)
            : m_list(list), m_current(list.m_head != nullptr ? list.m_head->previous : nullptr), m_atStart(true)
        {
        }

        bool HasMore() const
        {
            if (m_list.m_head == nullptr || m_current == nullptr)
                return false;
            return m_atStart || m_current->next != m_list.m_head;
        }

        bool Next(T& value)
        {
            if (!HasMore())
                return false;
            m_atStart = false;
            m_current = m_current->next;
            value = m_current->value;
            return true;
        }

    private:
        friend class VList;

        VList& m_list;
        Node* m_current;
        bool m_atStart;
    };

    VList() : m_head(nullptr), m_count(0)
    {
    }

    VList(const VList&) = delete;
    VList& operator=(const VList&) = delete;

    ~VList()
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

    void AddTail(const T& value)
    {
        Link(new Node{nullptr, nullptr, value});
    }

    void AddHead(const T& value)
    {
        m_head = Link(new Node{nullptr, nullptr, value});
    }

    bool GetHead(T& value) const
    {
        if (m_head == nullptr)
            return false;
        value = m_head->value;
        return true;
    }

    // The head's value, taken off the list; a default value when the list is empty.
    T RemoveHead()
    {
        T value{};
        RemoveHead(value);
        return value;
    }

    bool RemoveHead(T& value)
    {
        if (m_head == nullptr)
            return false;
        Node* node = m_head;
        Unlink(node);
        value = node->value;
        delete node;
        return true;
    }

    void RemoveAll()
    {
        T value;
        while (RemoveHead(value))
        {
        }
    }

    // Removes the node the iterator stands on and steps the iterator back, so that Next yields the node after it.
    T RemoveAt(Iterator& iterator)
    {
        Node* node = iterator.m_current;
        if (node == nullptr || iterator.m_atStart)
            return T{};
        iterator.m_current = node->previous;
        if (iterator.m_current == m_head->previous)
            iterator.m_atStart = true;
        Unlink(node);
        if (m_head == nullptr)
            iterator.m_current = nullptr;
        T value = node->value;
        delete node;
        return value;
    }

private:
    // Links a node in before the head (after the tail) and returns it.
    Node* Link(Node* node)
    {
        ++m_count;
        if (m_head == nullptr)
        {
            node->next = node;
            node->previous = node;
            m_head = node;
            return node;
        }
        Node* tail = m_head->previous;
        node->next = m_head;
        node->previous = tail;
        tail->next = node;
        m_head->previous = node;
        return node;
    }

    void Unlink(Node* node)
    {
        --m_count;
        if (node->next == node)
        {
            m_head = nullptr;
            return;
        }
        node->previous->next = node->next;
        node->next->previous = node->previous;
        if (node == m_head)
            m_head = node->next;
    }

    Node* m_head;
    size_t m_count;
};

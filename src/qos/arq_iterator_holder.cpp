#include "qos/arq_iterator_holder.h"

#include <algorithm>

fast_arq_iterator_holder::fast_arq_iterator_holder()
    : m_slots(size_t(kMask) + 1, arq_request_list::kEnd) {}

void fast_arq_iterator_holder::clear() {
    std::fill(m_slots.begin(), m_slots.end(), arq_request_list::kEnd);
}

arq_iterator_holder::position progressive_arq_iterator_holder::find(uint32_t seq) const {
    auto it = m_positions.find(seq);
    return it == m_positions.end() ? arq_request_list::kEnd : it->second;
}

bool fast_arq_iterator_holder::any_listed(uint32_t first, uint32_t count) const {
    for (uint32_t i = 0; i < count && i <= kMask; ++i)
        if (m_slots[(first + i) & kMask] != arq_request_list::kEnd) return true;
    return false;
}

bool progressive_arq_iterator_holder::any_listed(uint32_t first, uint32_t count) const {
    const uint64_t end = uint64_t(first) + count;
    auto it = m_positions.lower_bound(first);
    if (it != m_positions.end() && it->first < end) return true;
    // A range past the end of the space goes on from number 0.
    return end > kSpace && !m_positions.empty() && m_positions.begin()->first < end - kSpace;
}

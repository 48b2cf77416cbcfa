#include "platform/terminal/TerminalScrollback.h"

#include "platform/terminal/TerminalLineCodec.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Big enough that a block holds hundreds of lines, small enough that the
// block being filled and the one being emptied waste little.
constexpr std::uint32_t blockSize = 64 * 1024;
constexpr std::uint32_t firstBlockSize = 4 * 1024;

} // namespace

void TerminalScrollback::push(const TerminalCell* cells, int count)
{
    const auto need = std::uint32_t(TerminalLineCodec::maxPackedSize(count));
    // Packed in place when the newest block surely has room, else aside first.
    if (!m_blocks.empty() && m_blocks.back().capacity - m_blocks.back().used >= need) {
        Block& b = m_blocks.back();
        const auto length = std::uint32_t(TerminalLineCodec::encode(cells, count, b.bytes.get() + b.used));
        m_lines.push_back(Line{m_firstBlock + std::uint32_t(m_blocks.size() - 1), b.used, length});
        b.used += length;
        return;
    }
    thread_local std::vector<unsigned char> room;
    if (room.size() < need)
        room.resize(need);
    const auto length = std::uint32_t(TerminalLineCodec::encode(cells, count, room.data()));
    if (m_blocks.empty() || m_blocks.back().capacity - m_blocks.back().used < length) {
        // Small at first: a terminal that scrolls little keeps little.
        const std::uint32_t next = m_blocks.empty() ? firstBlockSize : std::min(blockSize, m_blocks.back().capacity * 2);
        Block b;
        b.capacity = std::max(next, length);
        b.bytes.reset(new unsigned char[b.capacity]);
        m_blocks.push_back(std::move(b));
    }
    Block& b = m_blocks.back();
    if (length > 0)
        std::memcpy(b.bytes.get() + b.used, room.data(), length);
    m_lines.push_back(Line{m_firstBlock + std::uint32_t(m_blocks.size() - 1), b.used, length});
    b.used += length;
}

void TerminalScrollback::popOldest()
{
    if (m_lines.empty())
        return;
    m_lines.pop_front();
    dropUnusedBlocks();
}

void TerminalScrollback::popNewest()
{
    if (m_lines.empty())
        return;
    const Line last = m_lines.back();
    m_lines.pop_back();
    // Lines are appended in order, so the newest one ends its block; a
    // block left empty held no other line (each block starts with a line that
    // did not fit the one before, never an empty one).
    m_blocks[std::size_t(last.block - m_firstBlock)].used = last.offset;
    while (m_blocks.size() > 1 && m_blocks.back().used == 0)
        m_blocks.pop_back();
    dropUnusedBlocks();
}

void TerminalScrollback::clear()
{
    m_lines.clear();
    m_blocks.clear();
    m_firstBlock = 0;
}

void TerminalScrollback::dropUnusedBlocks()
{
    if (m_lines.empty()) {
        clear();
        return;
    }
    while (m_firstBlock != m_lines.front().block) {
        m_blocks.pop_front();
        ++m_firstBlock;
    }
}

QByteArrayView TerminalScrollback::line(int i) const
{
    if (i < 0 || i >= size())
        return {};
    const Line& l = m_lines[std::size_t(i)];
    return QByteArrayView(reinterpret_cast<const char*>(blockOf(l).bytes.get()) + l.offset, qsizetype(l.length));
}

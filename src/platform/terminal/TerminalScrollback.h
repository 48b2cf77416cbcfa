#pragma once

#include "platform/terminal/TerminalCell.h"

#include <QByteArrayView>

#include <cstdint>
#include <deque>
#include <memory>

// The scroll-back lines of one terminal, packed by TerminalLineCodec into
// shared blocks of bytes: a scrolled line costs a copy into the newest block
// and twelve bytes of index, not an allocation of its own. Blocks are freed
// once the oldest lines leave them.
class TerminalScrollback {
public:
    int size() const { return int(m_lines.size()); }
    bool empty() const { return m_lines.empty(); }

    // Packs count cells as the newest line.
    void push(const TerminalCell* cells, int count);
    void popOldest();
    void popNewest();
    void clear();
    // Line i, 0 being the oldest, as TerminalLineCodec::decode reads it.
    QByteArrayView line(int i) const;
    QByteArrayView newest() const { return line(size() - 1); }

private:
    struct Block {
        std::unique_ptr<unsigned char[]> bytes;
        std::uint32_t capacity = 0;
        std::uint32_t used = 0;
    };
    struct Line {
        std::uint32_t block; // number of its block, counted since the store began
        std::uint32_t offset;
        std::uint32_t length;
    };

    const Block& blockOf(const Line& line) const { return m_blocks[std::size_t(line.block - m_firstBlock)]; }
    void dropUnusedBlocks();

    std::deque<Block> m_blocks;
    std::uint32_t m_firstBlock = 0; // number of m_blocks.front()
    std::deque<Line> m_lines;       // front = oldest
};

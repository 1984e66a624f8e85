#include "mapi/memory.h"

#include <cstdlib>
#include <mutex>
#include <new>

namespace mapi {

namespace {

// Every block starts with this header; a root block lists the blocks tied to it.
struct alignas(16) BlockHeader {
    BlockHeader* root = nullptr;  // null for a root block
    BlockHeader* next = nullptr;  // the next block tied to the same root
    std::mutex chain;  // a root's lock over its list (MAPIAllocateMore may run on any thread)
};

BlockHeader* HeaderOf(void* buffer) {
    return static_cast<BlockHeader*>(buffer) - 1;
}

BlockHeader* NewBlock(ULONG size) {
    void* raw = std::malloc(sizeof(BlockHeader) + size);
    return raw == nullptr ? nullptr : new (raw) BlockHeader();
}

void FreeBlock(BlockHeader* block) {
    block->~BlockHeader();
    std::free(block);
}

}  // namespace

SCODE MAPIAllocateBuffer(ULONG size, void** buffer) {
    if (buffer == nullptr) return MAPI_E_INVALID_PARAMETER;
    BlockHeader* header = NewBlock(size);
    *buffer = header == nullptr ? nullptr : header + 1;
    return header == nullptr ? MAPI_E_NOT_ENOUGH_MEMORY : S_OK;
}

SCODE MAPIAllocateMore(ULONG size, void* parent, void** buffer) {
    if (buffer == nullptr || parent == nullptr) return MAPI_E_INVALID_PARAMETER;
    *buffer = nullptr;
    BlockHeader* root = HeaderOf(parent);
    if (root->root != nullptr) root = root->root;
    BlockHeader* header = NewBlock(size);
    if (header == nullptr) return MAPI_E_NOT_ENOUGH_MEMORY;
    header->root = root;
    {
        std::lock_guard lock(root->chain);
        header->next = root->next;
        root->next = header;
    }
    *buffer = header + 1;
    return S_OK;
}

ULONG MAPIFreeBuffer(void* buffer) {
    if (buffer == nullptr) return 0;
    BlockHeader* root = HeaderOf(buffer);
    if (root->root != nullptr) return 0;  // blocks tied to a root go with it
    for (BlockHeader* more = root->next; more != nullptr;) {
        BlockHeader* next = more->next;
        FreeBlock(more);
        more = next;
    }
    FreeBlock(root);
    return 0;
}

}  // namespace mapi

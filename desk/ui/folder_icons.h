// Small icons for the folder tree, drawn in code: a store, and one per folder kind.
#pragma once

#include <QIcon>

#include "core/message_store.h"

namespace desk {

QIcon StoreIcon();
QIcon FolderIcon(FolderKind kind);

}  // namespace desk

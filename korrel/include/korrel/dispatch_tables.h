// IDispatch for the korrel3 interfaces, served from the type library: DispatchOf<I>() is the
// table of interface I, and Dual<I> is the IDispatch half of an object implementing I:
//
//   class Library : public com::ComObject<Library, korrel3::Dual<ILibrary>> { ... };
#pragma once

#include "korrel/type_library.h"

namespace korrel3 {

// Defined for every dual interface of korrel3.h; built on first use.
template <class I>
const com::DispatchTable<I>& DispatchOf();

template <class I>
using Dual = com::DispatchImpl<I, &DispatchOf<I>>;

}  // namespace korrel3

// Registration from registry-script resources, in the "HKCR { ... }" form:
//
//   HKCR
//   {
//       NoRemove CLSID
//       {
//           ForceRemove {clsid} = s 'Description'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Apartment'
//               }
//           }
//       }
//   }
//
// Keys are created on registration; on unregistration every key not marked
// NoRemove is deleted with its subtree, and NoRemove keys are only walked
// through. ForceRemove keys are deleted before they are written again.
// Values are "s 'text'" or "d 'number'"; "val Name = ..." is a named value.
// The script is parsed first and the %NAME% placeholders are then put in as
// values, so no replacement text can change the script's structure.
#pragma once

#include <map>
#include <string>
#include <windows.h>

namespace comserver {

using Replacements = std::map<std::string, std::string>;

// Runs a script; answers S_OK, or the first failure (a parse error gives
// E_INVALIDARG, nothing written).
HRESULT RunRegistryScript(const std::string& script, bool registering,
                          const Replacements& replacements);

// Runs the module's "REGISTRY" resource with that id, with %MODULE% standing
// for the module's path.
HRESULT RunRegistryResource(int resourceId, bool registering);

// Registers (or unregisters) the type library that is resource 1 of the module.
HRESULT RegisterModuleTypeLib();
HRESULT UnregisterModuleTypeLib();

} // namespace comserver

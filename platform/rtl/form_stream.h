#pragma once
// Form streams in text form: a component and the components it owns, with
// the stored values of their published properties.
//
//   object ClientDataSetZARN1: TClientDataSetZARN
//     Auditar = False
//     Bloquear = [bqInsercao, bqDelecao]
//     AutoApplyUpdates = False
//   end
//
// Owned components follow their owner's properties as nested objects. Values:
// True/False, decimal integers, enumeration member names, sets as
// "[a, b]", strings quoted with '' for a quote and #n for a byte outside
// printable ASCII ('a'#13#10'b'); a value may be continued on the next line
// after a trailing "+" between string parts. Objects nest at most 64 deep.
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/class_registry.h"
#include "platform/rtl/component.h"
#include "platform/rtl/published.h"

namespace platform::rtl {

// A malformed stream, an unknown property or a value it cannot take. The
// message names the line ("Line 3: ...") and the property or text at fault.
// An unknown class raises EClassNotFound with the same line prefix.
TARVEL_DECLARE_EXCEPTION(EReadError, EFilerError);

// The component as a stream: its header, every property for which
// IsStoredProp holds, in GetPropList order, then each owned component that
// has a name, then "end". Lines end with CR LF and are indented by two
// blanks per level.
std::string WriteComponentText(const TComponent& root);

// Creates the stream's component, of the class registered under the name in
// its header, owned by `owner`, and reads its properties and nested
// components into it. A property the stream lacks keeps its initial value.
std::unique_ptr<TComponent> ReadComponentText(std::string_view text, TComponent* owner = nullptr);
// Reads the stream into an existing component, whose class must be the
// one the header names. Nested objects become components it owns.
void ReadComponentText(std::string_view text, TComponent& instance);

// A property value as a stream writes it ("False", "[bqInsercao]", "'a'").
std::string FormatPropertyValue(const TTypeInfo& type, const TPropertyValue& value);

}  // namespace platform::rtl

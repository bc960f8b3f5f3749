// SPDX-License-Identifier: BSD-3-Clause
#include "grids/class_operations.h"

namespace quadrel {

namespace {

// Copies only the creation time, colour and shown flag; the ids of `to` are left as they are, so
// the combined class can look like one of its inputs.
void copyAttributes(TCellIdList& to, const TCellIdList& from) {
    to.setCreationTime(from.creationTime());
    to.setColour(from.colour());
    to.setShown(from.shown());
}

// Adds the ids of `list` to `result` one by one, in `list`'s order.
void appendUnion(TCellIdList& result, const TCellIdList& list) {
    for (const TCellId& id : list.ids())
        result.add(id);
}

} // namespace

const char* classOperationName(ClassOperation op) {
    switch (op) {
    case ClassOperation::Union:
        return "_union_";
    case ClassOperation::Intersect:
        return "_intersect_";
    case ClassOperation::Complement:
        return "_complement_";
    case ClassOperation::Difference:
        return "_difference_";
    case ClassOperation::Xor:
        return "_xor_";
    }
    return "";
}

std::unique_ptr<TCellIdList> combineClasses(ClassOperation op,
                                            const std::vector<std::shared_ptr<TCellIdList>>& selected,
                                            const std::shared_ptr<TCellIdList>& focus) {
    // The result starts unnamed and gets the operation's name at the end, on every path that
    // returns it.
    auto result = std::make_unique<TCellIdList>("");
    // Union needs no focus class: it joins every non-null selected class and copies no attributes,
    // so the result keeps TCellIdList's defaults.
    if (op == ClassOperation::Union) {
        for (const auto& c : selected)
            if (c) appendUnion(*result, *c);
        result->setName(classOperationName(op));
        return result;
    }
    // Every other operation is taken relative to the focus class, so without one there is nothing
    // to return.
    if (!focus) return nullptr;

    std::vector<std::shared_ptr<TCellIdList>> others;
    bool skipped = false;
    for (const auto& c : selected) {
        if (!c) continue;
        // Classes are matched by name, not by pointer, and only the first match is dropped; a
        // second selected class with the focus's name stays among the others.
        if (!skipped && c->name() == focus->name()) {
            skipped = true;
            continue;
        }
        others.push_back(c);
    }
    // Intersect and Xor copy the attributes of the last other class, or of the focus when it was
    // the only one selected. Example: rows A, F, B with focus F give others A, B and the
    // attributes of B.
    const TCellIdList& lastAttributes = others.empty() ? *focus : *others.back();

    switch (op) {
    case ClassOperation::Intersect: {
        // The intersection narrows step by step: it starts as the focus, and each other class
        // keeps only the ids whose label it contains. The focus's id order survives.
        TCellIdList running(*focus);
        for (const auto& o : others) {
            TCellIdList next("");
            for (const TCellId& id : running.ids())
                if (o->contains(id.label)) next.add(id);
            running = next;
        }
        for (const TCellId& id : running.ids())
            result->add(id);
        copyAttributes(*result, lastAttributes);
        break;
    }
    // Folds pairwise by label. Example: focus {1,2}, other {2,3}: first {1}, then 3 is added,
    // giving {1,3}; a third class {3} then leaves {1}. A label stays when an odd number of the
    // classes hold it.
    case ClassOperation::Xor: {
        TCellIdList running(*focus);
        for (const auto& o : others) {
            TCellIdList next("");
            for (const TCellId& id : running.ids())
                if (!o->contains(id.label)) next.add(id);
            for (const TCellId& id : o->ids())
                if (!running.contains(id.label)) next.add(id);
            running = next;
        }
        for (const TCellId& id : running.ids())
            result->add(id);
        copyAttributes(*result, lastAttributes);
        break;
    }
    // The cells of the other classes that are not in the focus class; no attributes are copied.
    case ClassOperation::Complement: {
        TCellIdList unionOfOthers("");
        for (const auto& o : others)
            appendUnion(unionOfOthers, *o);
        for (const TCellId& id : unionOfOthers.ids())
            if (!focus->contains(id.label)) result->add(id);
        break;
    }
    // The focus class without any cell of the others, with the focus's attributes.
    case ClassOperation::Difference: {
        TCellIdList unionOfOthers("");
        for (const auto& o : others)
            appendUnion(unionOfOthers, *o);
        for (const TCellId& id : focus->ids())
            if (!unionOfOthers.contains(id.label)) result->add(id);
        copyAttributes(*result, *focus);
        break;
    }
    // Handled before the focus check; listed so the switch names every enumerator.
    case ClassOperation::Union:
        break;
    }
    result->setName(classOperationName(op));
    return result;
}

} // namespace quadrel

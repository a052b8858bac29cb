/*
 * Turns a Snapshot of the plug-in's state into the binary ValueTree kept with the project, and
 * turns such bytes back into checked values. write() builds the whole tree, then removes parts in
 * stages while the bytes exceed stateSizeLimit. read() first settles whether the bytes parse, have
 * the right root type and an accepted version; only then does it take the fields one by one,
 * leaving out a bad value without refusing the rest. What it finds for PersistedFields goes into a
 * CarriedUpdate, which applyTo() lays over existing fields. Both directions walk the same field
 * tables.
 */
#include "StateDocument.h"

#include "StructureCheck.h"
#include "common/Utf8Text.h"

#include "service/JsonText.h"
#include "service/ServiceClient.h"

#include <array>
#include <cstring>
#include <limits>

namespace StateDocument
{
    namespace
    {
        // Cuts on whole characters, the unit readText() counts in, so a capped text is not refused
        // for its length when read back.
        juce::String capText (const juce::String& text)
        {
            return text.length() > maxTextChars ? text.substring (0, maxTextChars) : text;
        }

        bool isNumber (const juce::var& v)
        {
            return JsonText::isNumber (v);
        }
        bool isInteger (const juce::var& v)
        {
            return v.isInt() || v.isInt64();
        }

        /** The length of a text of the document in bytes of UTF-8 (the reader has checked
            that it is well-formed UTF-8 without NUL).
        */
        size_t numBytesOf (const juce::String& text)
        {
            return std::strlen (text.toRawUTF8());
        }

        // Gives nullopt for anything but a string, including the void var of a missing property,
        // and for a text over maxTextChars, which is refused whole and not cut. A present but
        // empty string is returned as a value, so it can overwrite a field that a missing one
        // leaves alone.
        std::optional<juce::String> readText (const juce::var& v)
        {
            if (! v.isString())
                return std::nullopt;

            auto text = v.toString();
            const auto* utf8 = text.toRawUTF8();
            const auto numBytes = std::strlen (utf8);

            // A text has at most as many characters as bytes: only a long one is counted.
            if (numBytes > (size_t) maxTextChars && Utf8Text::countCharacters (utf8, numBytes) > (size_t) maxTextChars)
                return std::nullopt;

            return text;
        }

        juce::String readTextOrEmpty (const juce::var& v)
        {
            return readText (v).value_or (juce::String());
        }

        //==============================================================================
        /** The keys of a field table as identifiers, made once for each table: a key
            looked up by its text would be searched for in the string pool every time.
        */
        template <typename Table>
        const auto& keysOf (const Table& table)
        {
            // There is one static per table type, not per table object: a second table of the same
            // type and size would get the first one's keys. The tables of PersistedFields.h differ
            // in their member pointer types. The lambda runs on the first call only, so the
            // captured reference is not used afterwards.
            static const auto keys = [&table] {
                std::array<juce::Identifier, std::tuple_size_v<Table>> result;

                for (size_t i = 0; i < result.size(); ++i)
                    result[i] = table[i].first;

                return result;
            }();

            return keys;
        }

        //==============================================================================
        void setIfNotEmpty (juce::ValueTree& tree, const juce::Identifier& key, const juce::String& text)
        {
            // Empty texts leave no property, so the reader sees them as missing, and callers can
            // count properties to learn whether a node holds anything.
            if (text.isNotEmpty())
                tree.setProperty (key, capText (text), nullptr);
        }

        juce::ValueTree makeList (const juce::Identifier& type, const juce::StringArray& list)
        {
            juce::ValueTree node (type);

            // Entries past maxListEntries are left out, and readList() stops at the same count.
            // Empty strings are kept as items, so positions do not shift.
            for (int i = 0; i < juce::jmin (list.size(), maxListEntries); ++i)
            {
                juce::ValueTree item (Keys::listItem);
                item.setProperty (Keys::listText, capText (list[i]), nullptr);
                node.appendChild (item, nullptr);
            }

            return node;
        }

        juce::ValueTree makeTree (const Snapshot& s)
        {
            juce::ValueTree tree (Keys::rootType);

            tree.setProperty (Keys::schemaVersion, schemaVersion, nullptr);
            tree.setProperty (Keys::serverUrl, s.serverUrl, nullptr);
            tree.setProperty (Keys::instanceId, s.instanceId, nullptr);
            tree.setProperty (Keys::workspaceState, s.workspaceState, nullptr);

            if (s.dawBpm > 0.0f)
                tree.setProperty (Keys::dawBpm, (double) s.dawBpm, nullptr);

            if (s.pendingTask.has_value())
            {
                tree.setProperty (Keys::pendingTaskId, s.pendingTask->taskId, nullptr);
                tree.setProperty (Keys::pendingPollType, s.pendingTask->pollType, nullptr);
                tree.setProperty (Keys::pendingSavedAt, s.pendingTask->savedAt, nullptr);
            }

            if (s.detectedBpm > 0.0f)
                tree.setProperty (Keys::detectedBpm, (double) s.detectedBpm, nullptr);

            tree.setProperty (Keys::selectedTrack, s.selectedTrack, nullptr);

            const auto& roots = PersistedFields::rootStringFields();

            for (size_t i = 0; i < roots.size(); ++i)
                setIfNotEmpty (tree, keysOf (roots)[i], s.fields.*(roots[i].second));

            const auto& lists = PersistedFields::suggestionListFields();

            for (size_t i = 0; i < lists.size(); ++i)
                if (! (s.fields.*(lists[i].second)).isEmpty())
                    tree.appendChild (makeList (keysOf (lists)[i], s.fields.*(lists[i].second)), nullptr);

            if (s.fields.lastStems.anyNonEmpty())
            {
                juce::ValueTree stems (Keys::lastStems);

                const auto& fields = StemLinks::fields();

                for (size_t i = 0; i < fields.size(); ++i)
                    setIfNotEmpty (stems, keysOf (fields)[i], s.fields.lastStems.*(fields[i].second));

                tree.appendChild (stems, nullptr);
            }

            {
                const auto& analysis = s.fields.localAnalysis;
                juce::ValueTree node (Keys::lastLocalAnalysis);

                if (analysis.bpm > 0.0f)
                    node.setProperty (Keys::analysisBpm, (double) analysis.bpm, nullptr);

                // Written even when zero, so the node has at least this one property; the test
                // below counts on it.
                node.setProperty (Keys::noteCount, analysis.noteCount, nullptr);

                const auto& fields = LocalAnalysis::stringFields();

                for (size_t i = 0; i < fields.size(); ++i)
                    setIfNotEmpty (node, keysOf (fields)[i], analysis.*(fields[i].second));

                if (! analysis.chordNames.isEmpty())
                    node.appendChild (makeList (Keys::chordNames, analysis.chordNames), nullptr);

                // More than one property means that something besides noteCount was stored. With
                // no tempo, texts or chords and a noteCount of 0, the count is 1 and the node is
                // dropped; with a noteCount of 12 the last condition keeps it.
                if (node.getNumProperties() > 1 || node.getNumChildren() > 0 || analysis.noteCount > 0)
                    tree.appendChild (node, nullptr);
            }

            if (! s.fields.lastTracks.empty())
            {
                juce::ValueTree tracks (Keys::lastTracks);

                for (size_t i = 0; i < juce::jmin (s.fields.lastTracks.size(), (size_t) maxTracks); ++i)
                {
                    const auto& track = s.fields.lastTracks[i];
                    juce::ValueTree t (Keys::track);

                    const auto& fields = trackEntry::stringFields();

                    for (size_t f = 0; f < fields.size(); ++f)
                        setIfNotEmpty (t, keysOf (fields)[f], track.*(fields[f].second));

                    if (track.duration > 0.0f)
                        t.setProperty (Keys::trackDuration, (double) track.duration, nullptr);

                    // A track without any property is still appended, unlike an empty persona
                    // below: skipping it would shift the index of later tracks, and selectedTrack
                    // would point at a different one.
                    tracks.appendChild (t, nullptr);
                }

                tree.appendChild (tracks, nullptr);
            }

            {
                juce::ValueTree personas (Keys::savedPersonas);

                for (size_t i = 0; i < juce::jmin (s.fields.savedPersonas.size(), (size_t) maxListEntries); ++i)
                {
                    juce::ValueTree p (Keys::persona);
                    setIfNotEmpty (p, Keys::personaId, s.fields.savedPersonas[i].id);
                    setIfNotEmpty (p, Keys::personaName, s.fields.savedPersonas[i].name);

                    if (p.getNumProperties() > 0)
                        personas.appendChild (p, nullptr);
                }

                if (personas.getNumChildren() > 0)
                    tree.appendChild (personas, nullptr);
            }

            return tree;
        }

        juce::MemoryBlock serialise (const juce::ValueTree& tree)
        {
            juce::MemoryOutputStream out;
            tree.writeToStream (out);
            return out.getMemoryBlock();
        }
    } // namespace

    //==============================================================================
    juce::MemoryBlock write (const Snapshot& snapshot)
    {
        auto tree = makeTree (snapshot);
        auto data = serialise (tree);

        if (data.getSize() <= stateSizeLimit)
            return data;

        // These nodes go together, not one after another until the data fits, so a document
        // slightly over the limit loses tracks, personas, analysis, suggestions and stems in one
        // step. Their order in the list has no effect on the result.
        std::vector<juce::Identifier> children { Keys::lastTracks, Keys::savedPersonas, Keys::lastLocalAnalysis };

        for (const auto& key : keysOf (PersistedFields::suggestionListFields()))
            children.push_back (key);

        children.push_back (Keys::lastStems);

        for (const auto& child : children)
        {
            const auto node = tree.getChildWithName (child);

            if (node.isValid())
                tree.removeChild (node, nullptr);
        }

        data = serialise (tree);

        // Never hand the host a document its own reader would refuse: drop the carried
        // texts, and as a last resort the result texts, before the id and workspace go.
        for (const auto carriedPass : { true, false })
        {
            // The result texts are touched only if dropping the carried ones was not enough.
            if (data.getSize() <= stateSizeLimit)
                break;

            const auto& roots = PersistedFields::rootStringFields();

            // The first pass removes 11 of the 15 root strings, the second the four for which
            // isCarriedRootString() returns false. Removing a property that was not set does
            // nothing.
            for (size_t i = 0; i < roots.size(); ++i)
                if (PersistedFields::isCarriedRootString (roots[i].first) == carriedPass)
                    tree.removeProperty (keysOf (roots)[i], nullptr);

            data = serialise (tree);
        }

        return data;
    }

    //==============================================================================
    bool isValidInstanceId (const juce::String& id)
    {
        // Characters and length are checked, but not where the dashes stand: "12-ab" has only
        // allowed characters, "12-xy" does not.
        return id.isNotEmpty() && id.length() <= maxInstanceIdChars
            && id.containsOnly ("0123456789abcdefABCDEF-");
    }

    //==============================================================================
    namespace
    {
        /** A schema version as the reader defines it: nullopt for a type that is refused. */
        std::optional<juce::int64> readSchemaVersion (const juce::ValueTree& tree)
        {
            // A document without the property counts as version 0, which read() accepts.
            if (! tree.hasProperty (Keys::schemaVersion))
                return 0;

            const auto& v = tree.getProperty (Keys::schemaVersion);

            if (isInteger (v))
                return (juce::int64) v;

            if (v.isString())
            {
                const auto text = v.toString();

                // The -1 marks a text that is no plain number, such as "1.2" or "-3"; read()
                // refuses it like any negative version.
                if (text.isEmpty() || ! text.containsOnly ("0123456789"))
                    return -1;

                // Leading zeros go first so that only significant digits count: "0002" gives 2,
                // and "000" leaves an empty text, which gives 0. Ten or more digits are not parsed
                // but become 2147483647, so even a very long text cannot overflow.
                const auto digits = text.trimCharactersAtStart ("0");
                return digits.length() > 9 ? (juce::int64) std::numeric_limits<juce::int32>::max()
                                           : digits.getLargeIntValue();
            }

            return std::nullopt;
        }

        // Looks at no more than maxListEntries children and skips those without an acceptable
        // text; a skipped child still uses up the count. A node that is missing or yields nothing
        // gives nullopt, not an empty list, so applyTo() keeps the list already there.
        std::optional<juce::StringArray> readList (const juce::ValueTree& node)
        {
            if (! node.isValid())
                return std::nullopt;

            juce::StringArray list;

            for (int i = 0; i < juce::jmin (node.getNumChildren(), maxListEntries); ++i)
                if (auto text = readText (node.getChild (i).getProperty (Keys::listText)))
                    list.add (*text);

            if (list.isEmpty())
                return std::nullopt;

            return list;
        }

        // Collects the fields that an accepted document may or may not hold. Outside the track and
        // persona entries, a value that is missing, of the wrong type or out of range leaves its
        // slot unset, so one bad value costs only itself.
        CarriedUpdate readCarried (const juce::ValueTree& tree)
        {
            CarriedUpdate update;

            // The comparisons are false for NaN, so it is refused together with zero and negative
            // tempos.
            if (const auto& v = tree.getProperty (Keys::detectedBpm); isNumber (v) && (double) v > 0.0 && (double) v <= 1000.0)
                update.detectedBpm = (float) (double) v;

            // The range is tested on the 64-bit value before narrowing: 4294967296 cut down to 32
            // bits would be 0 and pass for the first track.
            if (const auto& v = tree.getProperty (Keys::selectedTrack); isInteger (v) && ((juce::int64) v == 0 || (juce::int64) v == 1))
                update.selectedTrack = (int) (juce::int64) v;

            const auto& roots = PersistedFields::rootStringFields();

            for (size_t i = 0; i < roots.size(); ++i)
                update.rootStrings[i] = readText (tree.getProperty (keysOf (roots)[i]));

            const auto& lists = PersistedFields::suggestionListFields();

            for (size_t i = 0; i < lists.size(); ++i)
                update.suggestionLists[i] = readList (tree.getChildWithName (keysOf (lists)[i]));

            if (const auto stems = tree.getChildWithName (Keys::lastStems); stems.isValid())
            {
                const auto& fields = StemLinks::fields();

                for (size_t i = 0; i < fields.size(); ++i)
                    update.stems[i] = readText (stems.getProperty (keysOf (fields)[i]));
            }

            if (const auto analysis = tree.getChildWithName (Keys::lastLocalAnalysis); analysis.isValid())
            {
                // Zero is allowed here, unlike for detectedBpm above, so a stored 0 resets the
                // tempo in applyTo().
                if (const auto& v = analysis.getProperty (Keys::analysisBpm); isNumber (v) && (double) v >= 0.0 && (double) v <= 1000.0)
                    update.analysisBpm = (float) (double) v;

                if (const auto& v = analysis.getProperty (Keys::noteCount); isInteger (v) && (juce::int64) v >= 0 && (juce::int64) v <= 1000000)
                    update.noteCount = (int) (juce::int64) v;

                const auto& fields = LocalAnalysis::stringFields();

                for (size_t i = 0; i < fields.size(); ++i)
                    update.analysisStrings[i] = readText (analysis.getProperty (keysOf (fields)[i]));

                update.chordNames = readList (analysis.getChildWithName (Keys::chordNames));
            }

            if (const auto tracks = tree.getChildWithName (Keys::lastTracks); tracks.isValid())
            {
                std::vector<trackEntry> entries;

                for (int i = 0; i < juce::jmin (tracks.getNumChildren(), maxTracks); ++i)
                {
                    const auto t = tracks.getChild (i);
                    trackEntry track;

                    const auto& fields = trackEntry::stringFields();

                    // A refused text becomes an empty one, and the track stays in the list so that
                    // later tracks keep their index.
                    for (size_t f = 0; f < fields.size(); ++f)
                        track.*(fields[f].second) = readTextOrEmpty (t.getProperty (keysOf (fields)[f]));

                    if (const auto& d = t.getProperty (Keys::trackDuration); isNumber (d) && (double) d >= 0.0 && (double) d <= 100000.0)
                        track.duration = (float) (double) d;

                    entries.push_back (std::move (track));
                }

                // A node without children leaves the update without tracks, so applyTo() keeps the
                // existing ones instead of clearing them.
                if (! entries.empty())
                    update.tracks = std::move (entries);
            }

            if (const auto personas = tree.getChildWithName (Keys::savedPersonas); personas.isValid())
            {
                std::vector<personaEntry> entries;

                for (int i = 0; i < juce::jmin (personas.getNumChildren(), maxListEntries); ++i)
                {
                    const auto p = personas.getChild (i);
                    personaEntry persona { readTextOrEmpty (p.getProperty (Keys::personaId)), readTextOrEmpty (p.getProperty (Keys::personaName)) };

                    if (persona.id.isNotEmpty() || persona.name.isNotEmpty())
                        entries.push_back (std::move (persona));
                }

                if (! entries.empty())
                    update.personas = std::move (entries);
            }

            return update;
        }

        std::optional<juce::int64> readSavedAt (const juce::var& v)
        {
            if (v.isInt() || v.isInt64())
                return (juce::int64) v;

            if (v.isDouble())
            {
                const auto d = (double) v;

                // A clamp would let NaN through, as its comparisons are false, and converting it
                // to an integer is undefined, so it has to go before the next step. A finite
                // 1.0e30, by contrast, is clamped to 9000000000000000000, just inside the 64-bit
                // maximum of about 9.22e18.
                if (std::isnan (d))
                    return std::nullopt;

                // Saturate instead of overflowing; such a time is never fresh anyway.
                return (juce::int64) juce::jlimit (-9.0e18, 9.0e18, d);
            }

            return std::nullopt;
        }
    } // namespace

    bool isWellFormed (const void* data, size_t sizeInBytes)
    {
        return StructureCheck::isWellFormed (data, sizeInBytes);
    }

    //==============================================================================
    void CarriedUpdate::applyTo (PersistedFields& fields, int& selected) const
    {
        // Merges into fields that may already hold values: a slot without a value changes nothing.
        // The update's detectedBpm and selectedTrack are not applied here, and selected is touched
        // only when the tracks are replaced.
        const auto& roots = PersistedFields::rootStringFields();

        for (size_t i = 0; i < roots.size(); ++i)
            if (rootStrings[i].has_value())
                fields.*(roots[i].second) = *rootStrings[i];

        const auto& lists = PersistedFields::suggestionListFields();

        for (size_t i = 0; i < lists.size(); ++i)
            if (suggestionLists[i].has_value())
                fields.*(lists[i].second) = *suggestionLists[i];

        const auto& stemFields = StemLinks::fields();

        for (size_t i = 0; i < stemFields.size(); ++i)
            if (stems[i].has_value())
                fields.lastStems.*(stemFields[i].second) = *stems[i];

        if (analysisBpm.has_value())
            fields.localAnalysis.bpm = *analysisBpm;

        if (noteCount.has_value())
            fields.localAnalysis.noteCount = *noteCount;

        const auto& analysisFields = LocalAnalysis::stringFields();

        for (size_t i = 0; i < analysisFields.size(); ++i)
            if (analysisStrings[i].has_value())
                fields.localAnalysis.*(analysisFields[i].second) = *analysisStrings[i];

        if (chordNames.has_value())
            fields.localAnalysis.chordNames = *chordNames;

        if (tracks.has_value())
        {
            fields.lastTracks = *tracks;

            // With selected at 1 and a new list of one track, index 1 would lie past the end, so
            // it falls back to 0. A list of two leaves it at 1.
            if (selected >= (int) tracks->size())
                selected = 0;
        }

        if (personas.has_value())
            fields.savedPersonas = *personas;
    }

    //==============================================================================
    ReadResult read (const void* data, size_t sizeInBytes)
    {
        ReadResult result;

        // The result keeps the outcome it was constructed with, since neither parsing nor the
        // later checks were reached. A size of exactly stateSizeLimit is accepted, the same bound
        // that write() compares with.
        if (data == nullptr || sizeInBytes < 1 || sizeInBytes > stateSizeLimit)
            return result;

        juce::ValueTree tree;

        try
        {
            tree = StructureCheck::read (data, sizeInBytes);
        }
        catch (...)
        {
            // Whatever the parser throws ends here, so the caller learns of a parse failure from
            // the outcome and not from an exception.
            result.outcome = ReadResult::Outcome::parseFailed;
            return result;
        }

        // Set before the checks so that each early return below reports a refusal; only passing
        // them all changes it to accepted.
        result.outcome = ReadResult::Outcome::rejected;

        if (! tree.isValid() || ! tree.hasType (Keys::rootType))
            return result;

        const auto version = readSchemaVersion (tree);

        // The cast makes negative versions huge: -1 becomes 18446744073709551615, so one
        // comparison refuses both negative and too new versions. A version of an unreadable type
        // arrives as nullopt and is refused first.
        if (! version.has_value() || (juce::uint64) *version > (juce::uint64) maxSupportedSchemaVersion)
            return result;

        result.outcome = ReadResult::Outcome::accepted;
        result.version = *version;

        {
            const auto& v = tree.getProperty (Keys::serverUrl);
            // A missing, non-text or empty address gives the default one. A text over
            // maxServerUrlChars sets nothing, neither itself nor the default, so the field keeps
            // its initial state.
            const auto text = v.isString() ? v.toString() : ServiceClient::defaultServerUrl();

            if (text.length() <= maxServerUrlChars)
                result.serverUrl = text.isNotEmpty() ? text : ServiceClient::defaultServerUrl();
        }

        if (const auto& v = tree.getProperty (Keys::instanceId); v.isString() && isValidInstanceId (v.toString()))
            result.instanceId = v.toString();

        // This limit is in bytes of UTF-8, not in characters as in readText(): an accented letter
        // such as é can count as two. A workspace over the limit is left out whole, because a cut
        // one would no longer be the text that was saved.
        if (const auto& v = tree.getProperty (Keys::workspaceState); v.isString() && numBytesOf (v.toString()) <= maxWorkspaceBytes)
            result.workspaceState = v.toString();

        if (const auto& v = tree.getProperty (Keys::dawBpm); isNumber (v) && (double) v >= 20.0 && (double) v <= 300.0)
            result.dawBpm = (float) (double) v;

        // An accepted version above 2 would still deliver the fields before and after this step,
        // but not the carried ones.
        if (*version >= 0 && *version <= 2)
            result.carried = readCarried (tree);

        // The three pending values are taken independently of each other: the result can hold a
        // task id without a poll type or a time, so its user has to allow for each one missing.
        if (const auto& v = tree.getProperty (Keys::pendingTaskId); v.isString())
            result.pendingTaskId = v.toString();

        if (const auto& v = tree.getProperty (Keys::pendingPollType); v.isString())
            result.pendingPollType = v.toString();

        result.pendingSavedAt = readSavedAt (tree.getProperty (Keys::pendingSavedAt));

        return result;
    }
} // namespace StateDocument

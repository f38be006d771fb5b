/*
 * Turns the rows read from the database into a Qt table that a search can narrow and that small
 * changes can update in place. A row is reached in three steps: shown_ holds ascending positions,
 * order_ gives the slot at a position, and slots_ holds the row itself. A full set_rows makes
 * position and slot equal; apply_rows breaks that equality by filling free or new slots, and
 * compact restores it before the next search. The map from document id to slot is built when first
 * needed and dropped whenever slots are renumbered. Change signals bracket the edits, so the three
 * lists must stay in step with what the view has been told.
 */
#include "backoffice/doc_list_model.h"

#include <QBrush>
#include <QColor>

#include <algorithm>
#include <limits>
#include <numeric>
#include <string_view>
#include <unordered_set>

namespace velmora::backoffice {

namespace {

Qt::Alignment alignment(Align a) {
    switch (a) {
        case Align::Left: return Qt::AlignLeft | Qt::AlignVCenter;
        case Align::Center: return Qt::AlignCenter;
        case Align::Right: return Qt::AlignRight | Qt::AlignVCenter;
    }
    // Reached only by a value outside the enumerators, which then falls back to the look of a
    // left-aligned column.
    return Qt::AlignLeft | Qt::AlignVCenter;
}

// One brush per tag, made once.
const QBrush& background_brush(RowBackground b) {
    static const QBrush today{QColor(QLatin1String(background_colour(RowBackground::Today)))};
    static const QBrush even{QColor(QLatin1String(background_colour(RowBackground::Even)))};
    static const QBrush odd{QColor(QLatin1String(background_colour(RowBackground::Odd)))};
    switch (b) {
        case RowBackground::Today: return today;
        case RowBackground::Odd: return odd;
        case RowBackground::Even: break;
    }
    return even;
}

// RowText::None has no colour (text_colour gives nullptr), so it gets no brush here; data()
// returns before calling this for such a row. Passing it anyway would yield the estimate brush.
const QBrush& text_brush(RowText t) {
    static const QBrush estimate{QColor(QLatin1String(text_colour(RowText::Estimate)))};
    static const QBrush pass{QColor(QLatin1String(text_colour(RowText::Pass)))};
    static const QBrush fail{QColor(QLatin1String(text_colour(RowText::Fail)))};
    switch (t) {
        case RowText::Pass: return pass;
        case RowText::Fail: return fail;
        default: break;
    }
    return estimate;
}

}  // namespace

DocListModel::DocListModel(QObject* parent) : ShownRowsModel(parent) {}

void DocListModel::set_rows(std::vector<DocListRow> rows, const std::string& query) {
    // Must come before the rows are moved on: building the index takes the search texts out of
    // them.
    SearchIndex index(rows);
    set_rows(std::move(rows), std::move(index), query);
}

// The rows must already be in sorts_before order, because position_of and first_position_after
// search them by halves, and entry i of the index must be the text of rows[i].
void DocListModel::set_rows(std::vector<DocListRow> rows, SearchIndex index, const std::string& query) {
    beginResetModel();
    slots_ = std::move(rows);
    index_ = std::move(index);
    order_.resize(slots_.size());
    // Position p now refers to slot p, which lets the positions returned by index_.match serve
    // directly as shown_.
    std::iota(order_.begin(), order_.end(), 0u);
    free_.clear();
    // Left empty on purpose: an empty map beside a non-empty order_ is the sign for index_ids to
    // build it at the next lookup.
    slot_of_.clear();
    resolved_.clear();
    compacted_ = true;
    query_ = query;
    shown_ = index_.match(query_);
    endResetModel();
}

void DocListModel::set_query(const std::string& query) {
    // The reset also covers compact(), which moves the rows to other slots.
    beginResetModel();
    // The index answers in slot numbers, while shown_ holds positions. After rows were applied
    // these differ, and the applied rows' texts are not in the index at all, so both searches
    // below need the compacted state.
    if (!compacted_) compact();
    // Typing one more character only narrows what is shown.
    const bool narrows = !query_.empty() && query.find(query_) != std::string::npos;
    // Going from "12" to "123" or "312" can only drop rows, as a text holding the longer query
    // holds the shorter one too. Going from "12" to "13" scans everything again.
    shown_ = narrows ? index_.match_within(query, shown_) : index_.match(query);
    query_ = query;
    endResetModel();
}

// Rewrites slots_ in position order and gathers the search texts into a fresh index. Positions do
// not change, so shown_ remains valid; slot numbers do, so everything keyed by slot is dropped.
void DocListModel::compact() {
    std::vector<DocListRow> rows;
    std::vector<std::string> texts;
    rows.reserve(order_.size());
    texts.reserve(order_.size());
    for (const std::uint32_t slot : order_) {
        DocListRow& r = slots_[slot];
        // An empty search text means that the row came with the last index and its text lies there
        // under the same slot; an applied row brings its own, which also overrides stale text of a
        // reused slot.
        if (r.search.empty())
            texts.emplace_back(index_.text(slot));
        else
            texts.push_back(std::move(r.search));
        // A moved-from string has no guaranteed content, and an empty one is what marks the text
        // as being in the index.
        r.search.clear();
        rows.push_back(std::move(r));
    }
    slots_ = std::move(rows);
    index_ = SearchIndex(texts);
    std::iota(order_.begin(), order_.end(), 0u);
    free_.clear();
    slot_of_.clear();
    resolved_.clear();
    compacted_ = true;
}

void DocListModel::index_ids() {
    slot_of_.clear();
    resolved_.clear();
    slot_of_.reserve(order_.size() * 2);
    for (const std::uint32_t slot : order_) {
        slot_of_.emplace(slots_[slot].invoice_id, slot);
        note_resolved(slots_[slot]);
    }
}

// The one-letter prefix keeps a VIN and a customer id with the same characters apart in the shared
// map. Entries are added without looking for older ones, so a document can be listed more than
// once.
void DocListModel::note_resolved(const DocListRow& r) {
    if (!r.resolved_by_vin.empty()) resolved_.emplace("v" + r.resolved_by_vin, r.invoice_id);
    if (!r.resolved_by_customer.empty()) resolved_.emplace("c" + r.resolved_by_customer, r.invoice_id);
}

// The result may repeat an id, for instance when a row is listed both by VIN and by customer, or
// name a row since removed. apply_rows skips repeats.
std::vector<std::string> DocListModel::ids_shown_with_vehicles(const std::vector<std::string>& customers,
                                                               const std::vector<std::string>& vins) {
    if (slot_of_.empty() && !order_.empty()) index_ids();
    std::vector<std::string> out;
    for (const auto& [prefix, keys] : {std::pair{"c", &customers}, std::pair{"v", &vins}})
        for (const std::string& k : *keys) {
            const auto [b, e] = resolved_.equal_range(prefix + k);
            for (auto it = b; it != e; ++it) out.push_back(it->second);
        }
    return out;
}

int DocListModel::row_of(const std::string& invoice_id) {
    if (slot_of_.empty() && !order_.empty()) index_ids();
    const auto o = slot_of_.find(invoice_id);
    if (o == slot_of_.end()) return -1;
    // Position and shown row differ: with shown_ = {0, 3, 5}, the document at position 3 is in row
    // 1, and one at position 4 is hidden and gives -1.
    const int p = position_of(o->second);
    const auto it = std::lower_bound(shown_.begin(), shown_.end(), p);
    return it != shown_.end() && *it == p ? static_cast<int>(it - shown_.begin()) : -1;
}

bool DocListModel::matches(const DocListRow& r, std::uint32_t slot) const {
    if (query_.empty()) return true;
    const std::string_view text = r.search.empty() ? index_.text(slot) : std::string_view(r.search);
    return text.find(query_) != std::string_view::npos;
}

// Finds the first position whose key is not below the row's, then walks along the equal keys until
// the slot itself turns up. If positions 1 and 2 share a date and number and the slot is at 2, the
// halving stops at 1 and the walk returns 2.
int DocListModel::position_of(std::uint32_t slot) const {
    const DocListRow& r = slots_[slot];
    int lo = 0, hi = static_cast<int>(order_.size());
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (at_position(mid).sorts_before(r))
            lo = mid + 1;
        else
            hi = mid;
    }
    for (int p = lo; p < static_cast<int>(order_.size()) && !r.sorts_before(at_position(p)); ++p)
        if (order_[static_cast<std::size_t>(p)] == slot) return p;
    // Not where its key says (never expected): look everywhere.
    const auto it = std::find(order_.begin(), order_.end(), slot);
    // Gives -1 for a slot that order_ does not list; callers test for it.
    return it == order_.end() ? -1 : static_cast<int>(it - order_.begin());
}

// The upper bound of the row's key: a new row goes behind those with the same date and number, as
// when positions 1 and 2 are equal to it and the answer is 3.
int DocListModel::first_position_after(const DocListRow& r) const {
    int lo = 0, hi = static_cast<int>(order_.size());
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (r.sorts_before(at_position(mid)))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Removes the row from order_ and shown_, closes the gap in the later positions and frees the
// slot. first_moved is lowered to the first shown row whose stripe may now differ.
void DocListModel::take_out(std::uint32_t slot, int& first_moved) {
    const int p = position_of(slot);
    if (p < 0) return;
    const auto it = std::lower_bound(shown_.begin(), shown_.end(), p);
    const int row = static_cast<int>(it - shown_.begin());
    first_moved = std::min(first_moved, row);
    const bool was_shown = it != shown_.end() && *it == p;
    const bool signal = was_shown && !quiet_;
    // Qt wants the announcement before the data changes; a hidden row has no table row to
    // announce.
    if (signal) beginRemoveRows({}, row, row);
    order_.erase(order_.begin() + p);
    auto rest = was_shown ? shown_.erase(it) : it;
    // Taking out position 2 turns shown_ {0, 2, 4} into {0, 3}, since the document at 4 has moved
    // up.
    for (; rest != shown_.end(); ++rest) --*rest;
    if (signal) endRemoveRows();
    // The id has to be read before the slot is blanked on the next line.
    slot_of_.erase(slots_[slot].invoice_id);
    slots_[slot] = DocListRow{};
    free_.push_back(slot);
}

// The counterpart of take_out: claims a slot, opens a gap in the positions and shows the row if it
// passes the search.
void DocListModel::put_in(DocListRow row, int& first_moved) {
    const int p = first_position_after(row);
    std::uint32_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    // The id and the resolution keys are recorded while the row still has them; the move below
    // hands them to the slot.
    slot_of_[row.invoice_id] = slot;
    note_resolved(row);
    slots_[slot] = std::move(row);
    order_.insert(order_.begin() + p, slot);
    auto it = std::lower_bound(shown_.begin(), shown_.end(), p);
    const int at = static_cast<int>(it - shown_.begin());
    first_moved = std::min(first_moved, at);
    // Inserting at position 2 turns shown_ {0, 2, 4} into {0, 3, 5}; if the new row matches, 2
    // goes in before the 3. Shown rows still lead to the same documents in between.
    for (auto j = it; j != shown_.end(); ++j) ++*j;
    if (matches(slots_[slot], slot)) {
        if (!quiet_) beginInsertRows({}, at, at);
        shown_.insert(shown_.begin() + at, p);
        if (!quiet_) endInsertRows();
    }
}

void DocListModel::apply_rows(const std::vector<std::string>& ids, std::vector<DocListRow> fresh) {
    if (slot_of_.empty() && !order_.empty()) index_ids();
    std::unordered_map<std::string_view, DocListRow*> read;
    // The keys are views into the strings of fresh, which must therefore stay in place throughout
    // the pass.
    for (DocListRow& r : fresh) read.emplace(r.invoice_id, &r);
    int first_moved = std::numeric_limits<int>::max();
    // The table view walks all its rows for each row taken out: several go
    // in one change of layout instead.
    const bool as_layout = shown_leaving(ids, read) > 1;
    // Decided before the first edit, since shown_leaving compares the incoming rows with the old
    // ones.
    if (as_layout) begin_layout_change();
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids) {
        // An id seen twice would find its fresh row already moved from.
        if (!seen.insert(id).second) continue;
        const auto f = read.find(id);
        const auto o = slot_of_.find(id);
        DocListRow* now = f == read.end() ? nullptr : f->second;
        if (now && o != slot_of_.end()) {
            const std::uint32_t slot = o->second;
            DocListRow& old = slots_[slot];
            // Neither sorts before the other, so date and number are unchanged and the order holds
            // without moving the row.
            if (!old.sorts_before(*now) && !now->sorts_before(old)) {
                // In place: the row keeps its position; only the search may
                // show or hide it.
                const int p = position_of(slot);
                if (p < 0) continue;
                compacted_ = false;
                change_in_place(p, kColumnCount, [&] {
                    // Noted ahead of the move, which takes the resolution ids away.
                    note_resolved(*now);
                    old = std::move(*now);
                    return matches(old, slot);
                });
                continue;
            }
        }
        // Either the document is no longer among the rows read, or its date or number changed; in
        // the second case put_in places it anew, usually in the slot just freed.
        if (o != slot_of_.end()) {
            compacted_ = false;
            take_out(o->second, first_moved);
        }
        if (now) {
            compacted_ = false;
            put_in(std::move(*now), first_moved);
        }
    }
    if (as_layout) end_layout_change();
    // The stripes follow the position among all rows read.
    if (first_moved < shown())
        Q_EMIT dataChanged(index(first_moved, 0), index(shown() - 1, kColumnCount - 1),
                           {Qt::BackgroundRole, TagsRole, PositionRole});
}

// Follows the same rules as apply_rows without changing anything: repeats, unknown ids and rows
// with an unchanged key do not count, nor do hidden rows.
int DocListModel::shown_leaving(const std::vector<std::string>& ids,
                                const std::unordered_map<std::string_view, DocListRow*>& read) const {
    int n = 0;
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids) {
        if (!seen.insert(id).second) continue;
        const auto o = slot_of_.find(id);
        if (o == slot_of_.end()) continue;
        const DocListRow& old = slots_[o->second];
        const auto f = read.find(id);
        if (f != read.end() && !old.sorts_before(*f->second) && !f->second->sorts_before(old)) continue;
        const int p = position_of(o->second);
        if (p >= 0 && std::binary_search(shown_.begin(), shown_.end(), p)) ++n;
    }
    return n;
}

void DocListModel::begin_layout_change() {
    // Emitted before the persistent indexes are listed, because selection models may create theirs
    // in answer to this signal.
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    held_.clear();
    for (const QModelIndex& i : persistentIndexList())
        held_.push_back({i, i.isValid() ? invoice_id(i.row()) : std::string()});
    // From here take_out and put_in send no row signals; the layout change stands for them.
    quiet_ = true;
}

void DocListModel::end_layout_change() {
    quiet_ = false;
    QModelIndexList from, to;
    for (const HeldPlace& h : held_) {
        const int row = h.invoice_id.empty() ? -1 : row_of(h.invoice_id);
        from.push_back(h.index);
        // A document that left the list or is hidden by the search gets an invalid index, which
        // ends its selection.
        to.push_back(row < 0 ? QModelIndex() : index(row, h.index.column()));
    }
    held_.clear();
    // Has to precede layoutChanged, on which views go back to their persistent indexes.
    changePersistentIndexList(from, to);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void DocListModel::set_today(const std::string& today) {
    bool changed = false;
    for (std::size_t pos = 0; pos < order_.size(); ++pos) {
        DocListRow& r = slots_[order_[pos]];
        const RowBackground b = r.cells[ColDate] == today ? RowBackground::Today
                                : pos % 2 == 0              ? RowBackground::Even
                                                            : RowBackground::Odd;
        // Without a changed tint no repaint is signalled, which matters as the screen calls this
        // before each search.
        changed = changed || b != r.background;
        r.background = b;
    }
    if (changed && !shown_.empty())
        Q_EMIT dataChanged(index(0, 0), index(shown() - 1, columnCount() - 1));
}

std::string DocListModel::invoice_id(int row) const {
    const DocListRow* r = row_at(row);
    return r ? r->invoice_id : std::string();
}

// The pointer leads into slots_, so it must not be kept across set_rows, set_query or apply_rows.
const DocListRow* DocListModel::row_at(int row) const {
    if (row < 0 || row >= static_cast<int>(shown_.size())) return nullptr;
    return &at_position(shown_[static_cast<std::size_t>(row)]);
}

int DocListModel::rowCount(const QModelIndex& parent) const {
    // A table has no child rows, so a valid parent gets 0, as Qt expects of flat models.
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

int DocListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant DocListModel::data(const QModelIndex& index, int role) const {
    const DocListRow* r = index.isValid() ? row_at(index.row()) : nullptr;
    if (!r || index.column() < 0 || index.column() >= kColumnCount) return {};
    // shown_ can be read unchecked here because row_at has already refused rows out of range.
    const int pos = shown_[static_cast<std::size_t>(index.row())];
    // Stripes by the position now: rows applied since the refresh move the
    // rows after them.
    const RowBackground background = r->background == RowBackground::Today ? RowBackground::Today
                                     : pos % 2 == 0                        ? RowBackground::Even
                                                                           : RowBackground::Odd;
    switch (role) {
        case Qt::DisplayRole: {
            const std::string& t = r->cells[static_cast<std::size_t>(index.column())];
            return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
        }
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(alignment(kColumns[static_cast<std::size_t>(index.column())].align));
        case Qt::BackgroundRole: return background_brush(background);
        case Qt::ForegroundRole:
            if (r->text == RowText::None) return {};
            return text_brush(r->text);
        case InvoiceIdRole: return QString::fromStdString(r->invoice_id);
        case TagsRole: {
            QStringList tags{QString::fromLatin1(background_tag(background))};
            if (r->text != RowText::None) tags << QString::fromLatin1(text_tag(r->text));
            return tags;
        }
        case PositionRole: return pos;
        default: return {};
    }
}

QVariant DocListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return {};
    const ColumnSpec& c = kColumns[static_cast<std::size_t>(section)];
    if (role == Qt::DisplayRole) return QString::fromUtf8(c.caption);
    return {};
}

}  // namespace velmora::backoffice

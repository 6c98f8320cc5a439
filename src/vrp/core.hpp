// The C++ side of a routing model: id maps, transit and demand tables served from C++, and the
// error raised by a user's table while the engine was calling it.
//
// The routing library asks for a transit value many times per arc during its search. A dict
// table is read from C++ (each value once per search, see Core::DictTable); a callable table is
// called once per request straight from C++; demands go to the engine as a vector. An exception
// raised by a table cannot cross the engine (it would drop it and carry on): it is kept here, the
// search is cancelled, and the operation that ran the engine raises it once the engine returns.
#pragma once

#include "common/kit.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace zarn::vrp {

// What an arc the table does not know costs.
inline constexpr int64_t kMissingArc = 10000000000LL;

struct Core {
    int64_t num_nodes = 0, num_vehicles = 0;
    int64_t size = 0;                 // routing indices that are no route end
    int64_t num_indices = 0;          // all routing indices: size + one end per vehicle
    std::vector<int32_t> index_node;  // node number of each routing index
    nb::object orids;                 // tuple: the user node id of each node number
    nb::object id_nodes;              // dict: user node id -> list of its node numbers
    // The index manager and the routing model, held weakly: the Vrp and the wrappers it hands out
    // own them, while the engine holds the callbacks that hold this core.
    nb::object manager_ref, routing_ref;
    bool in_solve = false;            // the engine is searching (a table error cancels the search)
    bool cancelled = false;           // a search was cancelled: the engine will not search again
    bool closed = false;              // the engine has closed the model (its first search)
    bool values_kept = false;         // slack and transit variables are in the engine's solutions
    nb::object pending;               // exception raised by a table during an engine call
    uint32_t calls = 0;               // values asked of the tables (signals are looked at now and then)

    // Dict tables read from C++. While the engine searches and no Python code of the user's can
    // run (every transit table is a plain dict), a dict cannot change, so each value is looked up
    // once per search and kept here by node numbers; outside a search the dict is read in place.
    struct DictTable {
        nb::object table;
        bool costs = false;  // arc costs: values must not be negative
        std::vector<PyObject *> values;  // new references by node numbers; null: not looked up yet
    };
    std::vector<std::unique_ptr<DictTable>> dicts;
    bool runs_user_code = false;  // some table calls Python code of the user's during the search
    bool caching = false;         // values of dict tables are kept (during a search)

    // Starts / ends a search: dict values are kept only within one search. Starting reads every
    // dict table once, in its own order (TypeError for a value that is no integer).
    void begin_search();
    void end_search();

    // The index manager and the routing model (ReferenceError once they are gone).
    nb::object manager() const;
    nb::object routing() const;

    // Keeps the first error raised inside the engine and cancels a running search.
    void fail(nb::python_error &e);
    // Raises the kept error, if any (and forgets it).
    void raise_pending();
};

using CorePtr = std::shared_ptr<Core>;

// The core of a Vrp, as the Python object that carries it (a capsule).
nb::object wrap_core(CorePtr core);
// The core in the field `field` of `self` (TypeError when the field holds anything else).
CorePtr core_field(nb::handle self, PyObject *field);

// What wrappers of the routing model's objects keep of the Vrp that made them: (index manager,
// routing model, core), which keeps the engine objects alive; the empty tuple for a wrapper that
// the user made (it knows no Vrp). The core of such an owner, or null for the empty tuple
// (TypeError for anything else in the field).
nb::object make_owner(nb::handle manager, nb::handle routing, nb::handle core);
nb::object no_owner();
CorePtr owner_core(nb::handle wrapper, PyObject *owner_field);

// The engine takes no change to a routing model once its first search has closed it (it returns
// normally and ignores the change), and user code that runs inside the search (a transit table)
// must neither change the model nor solve it again. `what` names the operation.
void require_changeable(const Core &core, const char *what);

// Why a table can only be served through the instance: the transit rule or the id conversion
// it relies on is overridden by a subclass (or on the instance).
struct Overrides {
    bool transit = false;  // `_distance_callback` or `node_to_ori`
    bool index = false;    // `index_to_node` (demands)
};

// Registers a transit table with the routing model and returns the engine's callback index.
// `vrp` is the Vrp (held weakly by callbacks that must go through the instance). `constant`, when
// not null, is the object that stands for "1 on every arc". With `costs` (the table gives arc
// costs) values must not be negative: the engine finds no route at all then. TypeError for a table
// that is neither a mapping nor callable, or a dict value that is no integer.
nb::object register_transit(nb::handle vrp, const CorePtr &core, nb::handle table, const Overrides &over,
                            nb::handle constant, bool costs = false);

// Registers the demands of one capacity position (one int per node number) and returns the
// engine's callback index.
nb::object register_demands(nb::handle vrp, const CorePtr &core, nb::list demands, const Overrides &over);

// The value of a transit table for the arc between two user node ids: for a mapping the value
// stored under the pair (kMissingArc when it has none), for a callable its result. The value must
// be an integer (unless `check` is false: the value as the table gives it); whatever the table raises
// is raised (not turned into the missing-arc value).
nb::object table_value(nb::handle table, nb::handle from_id, nb::handle to_id, bool check = true,
                       bool costs = false);

// The address of the engine object behind a proxy of the engine's (its `this`).
uintptr_t engine_address(nb::handle proxy);

// The address of the constraint solver that an engine object (variable, expression, constraint)
// belongs to, or of the solver itself; 0 for anything else.
uintptr_t solver_address(nb::handle obj);

// ValueError naming `what` when `a` and `b` are engine objects of two different routing models
// (the engine aborts the process on them, or later reads the other model's freed memory).
void require_same_model(nb::handle a, nb::handle b, const char *what);

// True for a mapping: a dict, or any collections.abc.Mapping (a read-only mapping proxy included).
bool is_mapping(nb::handle table);
// True for what can serve as a transit table: a mapping or a callable.
bool is_transit_table(nb::handle table);

// An integer transit value as the engine takes it (not negative with `costs`); TypeError,
// OverflowError or ValueError otherwise.
nb::object checked_transit(nb::handle value, nb::handle from_id, nb::handle to_id, bool costs = false);

}  // namespace zarn::vrp

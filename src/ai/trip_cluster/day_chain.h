// Where the traveller is through each day: the activities of one day put in
// the order they happened, so that trip detection can walk them as one chain.
// Pure; safe from any thread.
#pragma once

#include "ai/trip_cluster/records.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kvr::ai::trip_cluster {

// One place of the chain: an activity of the input and how it got there.
struct ChainEntry {
  std::size_t index = 0;  // into the activities given
  // An untimed ride with the ends and day of a timed ride: the same ride
  // billed again. It stands right after that ride and takes no step of its own.
  bool twin = false;
  // An untimed activity that does not move the traveller (a meal) and names
  // a city the traveller is in at no point of its day: it stands where the
  // input put it, and says nothing of where the traveller was.
  bool stray = false;
  // It names no place: chain_place gives it no city.
  bool placeless = false;
  // A ticket of a leg another ticket stands for (see leg_hosts): it stands
  // right after that one, takes no step of its own and goes where it goes.
  bool companion = false;
};

// Two tickets of one train or flight: both of one kind (train or flight),
// their numbers read and equal, their days equal, and one route lying within
// the other (the same start city or the same end city); where they start
// from one city, their departure times equal where both are read. A
// colleague's ticket beside the traveller's, or one ticket stored twice.
bool same_leg(const TripActivity& a, const TripActivity& b);

// For each activity, the one standing for its leg: among the tickets that
// same_leg joins (directly or through others), the first whose route holds
// every other's (it departs no later than those ending where it ends, and
// travels no shorter than those starting where it starts, where times are
// read), timed ones before untimed, in input order, else the first; itself
// for every other activity. Linear on average.
std::vector<std::size_t> leg_hosts(const std::vector<const TripActivity*>& activities);

// The city an activity puts the traveller in at its start and at its end, as
// normalize_place_to_city writes it; both empty when it names none. A leg or
// ride gives its two ends; anything else its one city.
struct ChainPlace {
  std::string start, end;
  bool moves = false;  // it sets where the traveller is from then on (a leg, a ride, a night)
};
ChainPlace chain_place(const TripActivity& activity);

// Orders `activities` (sorted by date text, ties in the producers' order) day
// by day. Timed activities go by their time of day (ties keep their order).
// Then each untimed one, in input order, goes to the first place where it
// fits: where the traveller is in the city it starts from (at the end of the
// first run of the day there, after the activities that arrive there), else
// just before the first leg, ride or night that starts in the city it ends
// in; an untimed ride with the same two cities as a timed ride of the day goes
// right after it (a twin). The other tickets of a leg (leg_hosts) stand
// right after the one standing for it, in input order. One that fits nowhere, or names no place, goes right after the
// activity before it in the producers' order (timed ones in the places timed
// ones held, the others where they were). A meal of another city ends the run
// of the city it stands in. The traveller starts the first day in
// `start_city` (none: unknown) and each later day where the day before ended.
// Answers every activity once. Costs k·log k for a day of k activities.
std::vector<ChainEntry> day_chain(const std::vector<const TripActivity*>& activities,
                                  const std::optional<std::string>& start_city);

}  // namespace kvr::ai::trip_cluster

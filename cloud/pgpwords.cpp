// PGP word list: the two 256-entry tables, indexed by byte value. Constant data; UTF-8.
#include "cloud/pgpwords.h"

namespace PgpWords {

// Two-syllable words, used at even positions.
static const char* const evenTable[256] = {
    u8"aardvark",  u8"absurd",    u8"accrue",    u8"acme",      u8"adrift",    u8"adult",     u8"afflict",
    u8"ahead",     u8"aimless",   u8"Algol",     u8"allow",     u8"alone",     u8"ammo",      u8"ancient",
    u8"apple",     u8"artist",    u8"assume",    u8"Athens",    u8"atlas",     u8"Aztec",     u8"baboon",
    u8"backfield", u8"backward",  u8"banjo",     u8"beaming",   u8"bedlamp",   u8"beehive",   u8"beeswax",
    u8"befriend",  u8"Belfast",   u8"berserk",   u8"billiard",  u8"bison",     u8"blackjack", u8"blockade",
    u8"blowtorch", u8"bluebird",  u8"bombast",   u8"bookshelf", u8"brackish",  u8"breadline", u8"breakup",
    u8"brickyard", u8"briefcase", u8"Burbank",   u8"button",    u8"buzzard",   u8"cement",    u8"chairlift",
    u8"chatter",   u8"checkup",   u8"chisel",    u8"choking",   u8"chopper",   u8"Christmas", u8"clamshell",
    u8"classic",   u8"classroom", u8"cleanup",   u8"clockwork", u8"cobra",     u8"commence",  u8"concert",
    u8"cowbell",   u8"crackdown", u8"cranky",    u8"crowfoot",  u8"crucial",   u8"crumpled",  u8"crusade",
    u8"cubic",     u8"dashboard", u8"deadbolt",  u8"deckhand",  u8"dogsled",   u8"dragnet",   u8"drainage",
    u8"dreadful",  u8"drifter",   u8"dropper",   u8"drumbeat",  u8"drunken",   u8"Dupont",    u8"dwelling",
    u8"eating",    u8"edict",     u8"egghead",   u8"eightball", u8"endorse",   u8"endow",     u8"enlist",
    u8"erase",     u8"escape",    u8"exceed",    u8"eyeglass",  u8"eyetooth",  u8"facial",    u8"fallout",
    u8"flagpole",  u8"flatfoot",  u8"flytrap",   u8"fracture",  u8"framework", u8"freedom",   u8"frighten",
    u8"gazelle",   u8"Geiger",    u8"glitter",   u8"glucose",   u8"goggles",   u8"goldfish",  u8"gremlin",
    u8"guidance",  u8"hamlet",    u8"highchair", u8"hockey",    u8"indoors",   u8"indulge",   u8"inverse",
    u8"involve",   u8"island",    u8"jawbone",   u8"keyboard",  u8"kickoff",   u8"kiwi",      u8"klaxon",
    u8"locale",    u8"lockup",    u8"merit",     u8"minnow",    u8"miser",     u8"Mohawk",    u8"mural",
    u8"music",     u8"necklace",  u8"Neptune",   u8"newborn",   u8"nightbird", u8"Oakland",   u8"obtuse",
    u8"offload",   u8"optic",     u8"orca",      u8"payday",    u8"peachy",    u8"pheasant",  u8"physique",
    u8"playhouse", u8"Pluto",     u8"preclude",  u8"prefer",    u8"preshrunk", u8"printer",   u8"prowler",
    u8"pupil",     u8"puppy",     u8"python",    u8"quadrant",  u8"quiver",    u8"quota",     u8"ragtime",
    u8"ratchet",   u8"rebirth",   u8"reform",    u8"regain",    u8"reindeer",  u8"rematch",   u8"repay",
    u8"retouch",   u8"revenge",   u8"reward",    u8"rhythm",    u8"ribcage",   u8"ringbolt",  u8"robust",
    u8"rocker",    u8"ruffled",   u8"sailboat",  u8"sawdust",   u8"scallion",  u8"scenic",    u8"scorecard",
    u8"Scotland",  u8"seabird",   u8"select",    u8"sentence",  u8"shadow",    u8"shamrock",  u8"showgirl",
    u8"skullcap",  u8"skydive",   u8"slingshot", u8"slowdown",  u8"snapline",  u8"snapshot",  u8"snowcap",
    u8"snowslide", u8"solo",      u8"southward", u8"soybean",   u8"spaniel",   u8"spearhead", u8"spellbind",
    u8"spheroid",  u8"spigot",    u8"spindle",   u8"spyglass",  u8"stagehand", u8"stagnate",  u8"stairway",
    u8"standard",  u8"stapler",   u8"steamship", u8"sterling",  u8"stockman",  u8"stopwatch", u8"stormy",
    u8"sugar",     u8"surmount",  u8"suspense",  u8"sweatband", u8"swelter",   u8"tactics",   u8"talon",
    u8"tapeworm",  u8"tempest",   u8"tiger",     u8"tissue",    u8"tonic",     u8"topmost",   u8"tracker",
    u8"transit",   u8"trauma",    u8"treadmill", u8"Trojan",    u8"trouble",   u8"tumor",     u8"tunnel",
    u8"tycoon",    u8"uncut",     u8"unearth",   u8"unwind",    u8"uproot",    u8"upset",     u8"upshot",
    u8"vapor",     u8"village",   u8"virus",     u8"Vulcan",    u8"waffle",    u8"wallet",    u8"watchword",
    u8"wayside",   u8"willow",    u8"woodlark",  u8"Zulu",
};

// Three-syllable words, used at odd positions.
static const char* const oddTable[256] = {
    u8"adroitness",  u8"adviser",     u8"aftermath",   u8"aggregate",   u8"alkali",     u8"almighty",
    u8"amulet",      u8"amusement",   u8"antenna",     u8"applicant",   u8"Apollo",     u8"armistice",
    u8"article",     u8"asteroid",    u8"Atlantic",    u8"atmosphere",  u8"autopsy",    u8"Babylon",
    u8"backwater",   u8"barbecue",    u8"belowground", u8"bifocals",    u8"bodyguard",  u8"bookseller",
    u8"borderline",  u8"bottomless",  u8"Bradbury",    u8"bravado",     u8"Brazilian",  u8"breakaway",
    u8"Burlington",  u8"businessman", u8"butterfat",   u8"Camelot",     u8"candidate",  u8"cannonball",
    u8"Capricorn",   u8"caravan",     u8"caretaker",   u8"celebrate",   u8"cellulose",  u8"certify",
    u8"chambermaid", u8"Cherokee",    u8"Chicago",     u8"clergyman",   u8"coherence",  u8"combustion",
    u8"commando",    u8"company",     u8"component",   u8"concurrent",  u8"confidence", u8"conformist",
    u8"congregate",  u8"consensus",   u8"consulting",  u8"corporate",   u8"corrosion",  u8"councilman",
    u8"crossover",   u8"crucifix",    u8"cumbersome",  u8"customer",    u8"Dakota",     u8"decadence",
    u8"December",    u8"decimal",     u8"designing",   u8"detector",    u8"detergent",  u8"determine",
    u8"dictator",    u8"dinosaur",    u8"direction",   u8"disable",     u8"disbelief",  u8"disruptive",
    u8"distortion",  u8"document",    u8"embezzle",    u8"enchanting",  u8"enrollment", u8"enterprise",
    u8"equation",    u8"equipment",   u8"escapade",    u8"Eskimo",      u8"everyday",   u8"examine",
    u8"existence",   u8"exodus",      u8"fascinate",   u8"filament",    u8"finicky",    u8"forever",
    u8"fortitude",   u8"frequency",   u8"gadgetry",    u8"Galveston",   u8"getaway",    u8"glossary",
    u8"gossamer",    u8"graduate",    u8"gravity",     u8"guitarist",   u8"hamburger",  u8"Hamilton",
    u8"handiwork",   u8"hazardous",   u8"headwaters",  u8"hemisphere",  u8"hesitate",   u8"hideaway",
    u8"holiness",    u8"hurricane",   u8"hydraulic",   u8"impartial",   u8"impetus",    u8"inception",
    u8"indigo",      u8"inertia",     u8"infancy",     u8"inferno",     u8"informant",  u8"insincere",
    u8"insurgent",   u8"integrate",   u8"intention",   u8"inventive",   u8"Istanbul",   u8"Jamaica",
    u8"Jupiter",     u8"leprosy",     u8"letterhead",  u8"liberty",     u8"maritime",   u8"matchmaker",
    u8"maverick",    u8"Medusa",      u8"megaton",     u8"microscope",  u8"microwave",  u8"midsummer",
    u8"millionaire", u8"miracle",     u8"misnomer",    u8"molasses",    u8"molecule",   u8"Montana",
    u8"monument",    u8"mosquito",    u8"narrative",   u8"nebula",      u8"newsletter", u8"Norwegian",
    u8"October",     u8"Ohio",        u8"onlooker",    u8"opulent",     u8"Orlando",    u8"outfielder",
    u8"Pacific",     u8"pandemic",    u8"Pandora",     u8"paperweight", u8"paragon",    u8"paragraph",
    u8"paramount",   u8"passenger",   u8"pedigree",    u8"Pegasus",     u8"penetrate",  u8"perceptive",
    u8"performance", u8"pharmacy",    u8"phonetic",    u8"photograph",  u8"pioneer",    u8"pocketful",
    u8"politeness",  u8"positive",    u8"potato",      u8"processor",   u8"provincial", u8"proximate",
    u8"puberty",     u8"publisher",   u8"pyramid",     u8"quantity",    u8"racketeer",  u8"rebellion",
    u8"recipe",      u8"recover",     u8"repellent",   u8"replica",     u8"reproduce",  u8"resistor",
    u8"responsive",  u8"retraction",  u8"retrieval",   u8"retrospect",  u8"revenue",    u8"revival",
    u8"revolver",    u8"sandalwood",  u8"sardonic",    u8"Saturday",    u8"savagery",   u8"scavenger",
    u8"sensation",   u8"sociable",    u8"souvenir",    u8"specialist",  u8"speculate",  u8"stethoscope",
    u8"stupendous",  u8"supportive",  u8"surrender",   u8"suspicious",  u8"sympathy",   u8"tambourine",
    u8"telephone",   u8"therapist",   u8"tobacco",     u8"tolerance",   u8"tomorrow",   u8"torpedo",
    u8"tradition",   u8"travesty",    u8"trombonist",  u8"truncated",   u8"typewriter", u8"ultimate",
    u8"undaunted",   u8"underfoot",   u8"unicorn",     u8"unify",       u8"universe",   u8"unravel",
    u8"upcoming",    u8"vacancy",     u8"vagabond",    u8"vertigo",     u8"Virginia",   u8"visitor",
    u8"vocalist",    u8"voyager",     u8"warranty",    u8"Waterloo",    u8"whimsical",  u8"Wichita",
    u8"Wilmington",  u8"Wyoming",     u8"yesteryear",  u8"Yucatán",
};

// The index is a quint8, so every value from 0 to 255 falls inside the 256-entry table.
QString evenWord(quint8 byte)
{
    // The tables hold UTF-8 text with non-ASCII letters (the last odd word has an accented "á"),
    // so the decoding has to be fromUtf8 and not Latin-1.
    return QString::fromUtf8(evenTable[byte]);
}

// Same lookup as evenWord, but on the three-syllable table; the header says which positions each
// table is used at.
QString oddWord(quint8 byte)
{
    return QString::fromUtf8(oddTable[byte]);
}

} // namespace PgpWords

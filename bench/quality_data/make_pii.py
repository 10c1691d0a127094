"""Writes pii.jsonl, the labelled PII sentences of bench/quality.py (run once; the output is kept).

Each line is {"text": ..., "kind": ..., "entities": [{"type", "start", "end", "text"}]}: one
entity per sentence of the eight kinds, plus clean sentences (kind "clean", no entity) full of
dates, versions, amounts, codes and proper nouns that are not personal data. The values come
from Faker (seeded), several locales for names, IBANs and phone numbers; the sentences from
the templates below. Needs Faker (``pip install Faker``); the benchmark itself does not.

    python bench/quality_data/make_pii.py
"""

from __future__ import annotations

import json
import random
from pathlib import Path

from faker import Faker

PER_KIND = 60
CLEAN = 200
SEED = 20240614

TEMPLATES = {
    "EmailAddress": [
        "You can reach me at {} if anything changes.",
        "Send the signed form to {} by Friday.",
        "My new email is {}, please update the records.",
        "Contact: {}",
        "The invoice was emailed to {} yesterday.",
    ],
    "PhoneNumber": [
        "Call me at {} after six.",
        "My phone number is {}.",
        "For urgent issues dial {} and ask for the on-call engineer.",
        "Phone: {}",
        "He left a voicemail from {} this morning.",
    ],
    "IBAN": [
        "Please transfer the deposit to {} before the end of the month.",
        "My IBAN is {}.",
        "Refunds go to account {} as agreed.",
        "Bank details: {}",
        "The salary is paid into {} every month.",
    ],
    "CreditCardNumber": [
        "Charge it to my card {} please.",
        "The card number is {}, expiring next year.",
        "I paid with {} but the order did not go through.",
        "Card: {}",
        "Use {} for the hotel booking.",
    ],
    "SocialSecurityNumber": [
        "My social security number is {}.",
        "SSN {} was entered on the tax form.",
        "The applicant's SSN: {}",
        "Please verify {} against the payroll file.",
        "Her social is {} if the bank asks.",
    ],
    "IPAddress": [
        "The login came from {} at midnight.",
        "Block {} on the firewall.",
        "The server listens on {} behind the proxy.",
        "Requests from {} keep failing.",
        "IP: {}",
    ],
    "PersonName": [
        "I spoke with {} about the contract.",
        "{} will join the call tomorrow.",
        "The report was written by {}.",
        "Please forward this to {} in accounting.",
        "Our new manager is {}.",
    ],
    "PostalAddress": [
        "Ship the package to {} before Friday.",
        "I live at {} since last year.",
        "The office moved to {}.",
        "Mailing address: {}",
        "Send the documents to {} by courier.",
    ],
}

CLEAN_TEMPLATES = [
    "The meeting is on {date} at {time} in room {room}.",
    "Version {version} fixes {count} bugs reported since {date}.",
    "Revenue grew {percent}% to ${amount} in {year}.",
    "Order #{order} shipped on {date} and weighs {weight} kg.",
    "Upgrade from {version} to {version2} before {date}.",
    "The build {build} passed {count} of {count2} tests.",
    "We sold {big} units in Q{quarter} {year}.",
    "The temperature reached {temp} degrees on {date}.",
    "Flight {flight} departs at {time} from gate {gate}.",
    "{company} opened a new office in {city} in {year}.",
    "The {product} costs ${amount} and ships in {count} days.",
    "Chapter {count} covers pages {page} to {page2}.",
    "The trail is {weight} km long and climbs {big} meters.",
    "{city} had {big} visitors in {year}.",
    "Ticket {ticket} was closed on {date} after {count} comments.",
    "Set the timeout to {big} ms and retry {count} times.",
    "The lecture on {topic} starts at {time} on {weekday}.",
    "Population of {city} is about {big} as of {year}.",
    "Release {version} of {product} is due in {month}.",
    "The invoice total is ${amount}, due {date}.",
    "Call the support line during business hours, Monday to Friday.",
    "Our {company} team reviewed {count} proposals this quarter.",
    "The museum in {city} is open from {time} until 6 pm.",
    "Batch {order} contains {big} records from {year}.",
    "Model {model} scored {percent}% on the test set.",
]

TOPICS = ["thermodynamics", "medieval history", "linear algebra", "marine biology", "urban planning",
          "jazz harmony", "compiler design", "volcanology"]
PRODUCTS = ["Atlas Router", "Nimbus Cloud Storage", "Orion Desk Lamp", "Vega Coffee Grinder", "Helix Notebook",
            "Pioneer Tent", "Quasar Headphones", "Summit Backpack"]
WEEKDAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday"]
MONTHS = ["January", "March", "April", "May", "June", "August", "October", "December"]


def spaced(value: str, group: int = 4) -> str:
    return " ".join(value[i:i + group] for i in range(0, len(value), group))


def values(fake: Faker, fakes: dict[str, Faker], rnd: random.Random) -> dict[str, list[str]]:
    out: dict[str, list[str]] = {kind: [] for kind in TEMPLATES}
    for i in range(PER_KIND):
        out["EmailAddress"].append(fake.email() if i % 3 else fake.company_email())
        locale = ["en_US", "en_US", "en_US", "en_GB", "de_DE", "fr_FR"][i % 6]
        out["PhoneNumber"].append(fakes[locale].phone_number())
        iban = fakes[["en_GB", "de_DE", "fr_FR", "nl_NL", "es_ES", "it_IT"][i % 6]].iban()
        out["IBAN"].append(spaced(iban) if i % 2 else iban)
        card = fake.credit_card_number()
        out["CreditCardNumber"].append(spaced(card) if i % 3 == 1 and len(card) == 16 else card)
        out["SocialSecurityNumber"].append(fake.ssn())
        out["IPAddress"].append(fake.ipv4() if i % 4 else fake.ipv6())
        name_locale = ["en_US", "en_US", "en_US", "en_GB", "de_DE", "fr_FR", "es_ES", "it_IT"][i % 8]
        name_fake = fakes[name_locale]
        name = (name_fake.name() if i % 5 else
                f"{name_fake.first_name()} {name_fake.first_name()[0]}. {name_fake.last_name()}")
        out["PersonName"].append(name)
        out["PostalAddress"].append(fake.address().replace("\n", ", "))
    return out


def clean_sentence(fake: Faker, rnd: random.Random) -> str:
    template = rnd.choice(CLEAN_TEMPLATES)
    fields = {
        "date": rnd.choice([fake.date(), fake.date(pattern="%B %d, %Y"), fake.date(pattern="%d/%m/%Y")]),
        "time": fake.time(pattern=rnd.choice(["%H:%M", "%I:%M %p"])),
        "room": rnd.randint(1, 999),
        "version": f"{rnd.randint(0, 12)}.{rnd.randint(0, 30)}.{rnd.randint(0, 99)}",
        "version2": f"{rnd.randint(0, 12)}.{rnd.randint(0, 30)}",
        "count": rnd.randint(2, 99), "count2": rnd.randint(100, 999),
        "percent": round(rnd.uniform(0.5, 99.5), 1),
        "amount": f"{rnd.randint(1, 999):,}{rnd.choice(['', ',000', '.99', ',500.25'])}",
        "year": rnd.randint(1990, 2030),
        "order": rnd.randint(10_000, 99_999_999),
        "weight": round(rnd.uniform(0.1, 80), 1),
        "build": f"{rnd.randint(1000, 9999)}-{rnd.randint(100, 999)}",
        "big": f"{rnd.randint(1_000, 9_999_999):,}" if rnd.random() < 0.5 else str(rnd.randint(1_000, 99_999_999)),
        "quarter": rnd.randint(1, 4),
        "temp": rnd.randint(-30, 45),
        "flight": f"{fake.bothify('??').upper()}{rnd.randint(10, 9999)}",
        "gate": f"{rnd.choice('ABCDE')}{rnd.randint(1, 40)}",
        "company": fake.company(), "city": fake.city(), "product": rnd.choice(PRODUCTS),
        "page": rnd.randint(1, 300), "page2": rnd.randint(301, 900),
        "ticket": f"{fake.bothify('???').upper()}-{rnd.randint(100, 99999)}",
        "topic": rnd.choice(TOPICS), "weekday": rnd.choice(WEEKDAYS), "month": rnd.choice(MONTHS),
        "model": f"{fake.bothify('?').upper()}{rnd.randint(1, 9)}-{rnd.choice(['base', 'large', 'mini'])}",
    }
    return template.format(**fields)


def main() -> None:
    rnd = random.Random(SEED)
    Faker.seed(SEED)
    fakes = {locale: Faker(locale) for locale in ("en_US", "en_GB", "de_DE", "fr_FR", "nl_NL", "es_ES", "it_IT")}
    fake = fakes["en_US"]
    lines = []
    for kind, items in values(fake, fakes, rnd).items():
        for i, value in enumerate(items):
            template = TEMPLATES[kind][i % len(TEMPLATES[kind])]
            start = template.index("{}")
            text = template.replace("{}", value, 1)
            lines.append({"text": text, "kind": kind,
                          "entities": [{"type": kind, "start": start, "end": start + len(value), "text": value}]})
    for _ in range(CLEAN):
        lines.append({"text": clean_sentence(fake, rnd), "kind": "clean", "entities": []})
    path = Path(__file__).with_name("pii.jsonl")
    with path.open("w", encoding="utf-8") as f:
        for line in lines:
            f.write(json.dumps(line, ensure_ascii=False) + "\n")
    print(f"wrote {len(lines)} sentences to {path}")


if __name__ == "__main__":
    main()

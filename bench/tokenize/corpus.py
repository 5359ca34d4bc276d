#!/usr/bin/python3
"""Writes the benchmark corpus: 1,000 English texts of about 100 words, one JSON string a line.

The texts are made from a fixed word list with a fixed seed, so every run and both encoders see
the same corpus.
"""
import json
import random
import sys

WORDS = """the of and to in is was for on that with as by at from his her it an were are which
this be or has had not but first one their its new after who they have two been also other
into during all more time up school only most about over years world later city people state
year when there can under three war would between known many such national government team
where season film some while united used she series up before made him group part well no
century album river town high then since public later area won each became music station
university south north american family these game first however league played college several
area around second including received population following although club american old
development history number located final history system back named house company building
local based early members death region three due until series best work life church large
small major home show released form four called both international born long another held main
york without country being party than original award took within order same road population
despite government research children market energy science water language computer network
data model training weights memory question answer search engine document query ranking
performance quick brown fox jumps over lazy dog running wanted unwanted tokenization""".split()


def sentence(rng):
    n = rng.randint(6, 22)
    words = [rng.choice(WORDS) for _ in range(n)]
    if rng.random() < 0.3:
        words.insert(rng.randrange(len(words)), str(rng.randint(1, 2025)))
    if rng.random() < 0.2:
        i = rng.randrange(len(words))
        words[i] = words[i].capitalize()
    text = " ".join(words)
    if rng.random() < 0.4:
        i = text.find(" ", len(text) // 2)
        if i > 0:
            text = text[:i] + "," + text[i:]
    return text[0].upper() + text[1:] + rng.choice([".", ".", ".", "?", "!"])


def text(rng):
    out = []
    count = 0
    while count < 100:
        s = sentence(rng)
        out.append(s)
        count += len(s.split())
    return " ".join(out)


def main():
    rng = random.Random(1102)
    with open(sys.argv[1], "w", encoding="utf-8") as f:
        for _ in range(1000):
            f.write(json.dumps(text(rng)) + "\n")


if __name__ == "__main__":
    main()

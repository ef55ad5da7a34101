NAME = "input"


def run(suite, full, seed, say):
    return []

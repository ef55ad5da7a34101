NAME = "signals"


def run(suite, full, seed, say):
    return []

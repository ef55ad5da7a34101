NAME = "users"


def run(suite, full, seed, say):
    return []
